/*
 * Checks cleanPath on paths folded by their text alone: repeated slashes and "." go, a ".." above
 * "/" drops, one above a relative start stays, and an empty result is ".".
 */
#include "clean_path.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CleanPath, ByTheTextAlone) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"./conf.d/*.yml", "conf.d/*.yml"},
      {"a//b/./c/", "a/b/c"},
      {"a/../../b", "../b"},
      {"../../a/..", "../.."},
      {"/../a", "/a"},
      {"/x/../conf.d/*.yml", "/conf.d/*.yml"},
      {"/a/b/..", "/a"},
      {"a/..", "."},
      {"", "."},
      {".", "."},
      {"//", "/"},
      {"/.", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

}  // namespace
