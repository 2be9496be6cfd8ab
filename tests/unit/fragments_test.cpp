/*
 * Tests how configuration fragments are found. It checks which file names count, where the conf.d
 * directory sits beside the main file, and how fragmentNames lists that directory through a
 * FakeFileSystem.
 */
#include "fragments.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fake_file_system.h"

namespace {

// The test is case-sensitive and asks only for the suffix ".yml", so ".yml" alone and a name with
// a non-UTF-8 byte both pass.
TEST(Fragments, NameMatchesStarDotYml) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"a.yml", true},    {".yml", true},    {".x.yml", true}, {"a.yml.yml", true},
      {"\xff.yml", true}, {"x.yaml", false}, {"x.YML", false}, {"x.yml.bak", false},
      {"x.yml~", false},  {"yml", false},    {"xyml", false},  {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isFragmentName(c.name), c.want) << c.name;
}

// The path is normalised lexically, so "//", "./" and "a/.." fold away before conf.d is joined on.
TEST(Fragments, DirectoryBesideTheMainFile) {
  struct Case {
    std::string main, want;
  } cases[] = {
      {"main.yml", "conf.d"},
      {"./main.yml", "conf.d"},
      {"/main.yml", "/conf.d"},
      {"/etc/v/main.yml", "/etc/v/conf.d"},
      {"//etc//v/./main.yml", "/etc/v/conf.d"},
      {"a/../b/main.yml", "b/conf.d"},
      // Pattern characters in the directory are ordinary characters.
      {"/etc/cfg[1]/tq.yml", "/etc/cfg[1]/conf.d"},
      {"/etc/star*/tq.yml", "/etc/star*/conf.d"},
      {"/etc/q?/tq.yml", "/etc/q?/conf.d"},
      {"/etc/y[/tq.yml", "/etc/y[/conf.d"},
      {"/etc/back\\slash/tq.yml", "/etc/back\\slash/conf.d"},
  };
  for (const Case& c : cases) EXPECT_EQ(fragmentDir(c.main), c.want) << c.main;
}

// Only the one literal path is asked for, as fs.listed records, so "/etc/xa/conf.d" is never read.
// The ".yaml" entry is dropped and the rest come back sorted.
TEST(Fragments, OnlyTheLiteralDirectoryIsListed) {
  FakeFileSystem fs;
  fs.dirs["/etc/x*/conf.d"] = {"b.yml", "a.yml", "c.yaml"};
  fs.dirs["/etc/xa/conf.d"] = {"injected.yml"};
  EXPECT_EQ(fragmentNames(fs, fragmentDir("/etc/x*/tq.yml")),
            (std::vector<std::string>{"a.yml", "b.yml"}));
  EXPECT_EQ(fs.listed, std::vector<std::string>{"/etc/x*/conf.d"});
}

// The sort compares bytes, not numbers: '.' < '1' < '9' < 'Z' < 'a', so "10-b.yml" comes before
// "9-a.yml". A directory that is missing gives an empty list.
TEST(Fragments, SortedByBytesOfThePath) {
  FakeFileSystem fs;
  fs.dirs["conf.d"] = {"9-a.yml", "10-b.yml", "Z.yml", "a.yml", ".h.yml"};
  EXPECT_EQ(fragmentNames(fs, "conf.d"),
            (std::vector<std::string>{".h.yml", "10-b.yml", "9-a.yml", "Z.yml", "a.yml"}));
  fs.dirs.clear();
  EXPECT_TRUE(fragmentNames(fs, "conf.d").empty());
}

}  // namespace
