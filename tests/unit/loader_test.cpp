// Loading: from disk, then failures, links and changes during a load staged in a fake file system.
#include "loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nettle/sha2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "as_user.h"
#include "failing_allocations.h"
#include "fake_file_system.h"
#include "file_system.h"
#include "unix_time.h"

namespace {

namespace fs = std::filesystem;

// ---- loading from disk ---------------------------------------------------------

std::string shortSha(const std::string& bytes) {
  // Digests the bytes with nettle's SHA-256 and keeps the first 6 of its 32 bytes as 12 lowercase
  // hex digits, the form SHA256 is compared against; each snprintf writes two digits and a
  // terminator that the next one overwrites, and hex has room for the last terminator.
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  uint8_t sum[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof sum, sum);
  char hex[13];
  for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// Each test gets its own fresh directory under /tmp, created in SetUp and deleted with everything
// in it in TearDown.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk-config-test-XXXXXX";
    // mkdtemp rewrites the XXXXXX of tmpl in place, so tmpl then holds the created directory's
    // name; a failed ASSERT in SetUp keeps the test body from running.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent directories and replaces any earlier content, returning the absolute
  // path so expected messages can be built from it.
  std::string write(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  // Only joins names without touching the disk, for paths a test expects to be missing or creates
  // itself.
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

// A failed load must carry nothing of what it read: defaults, an empty digest, no fragments and no
// modification time.
void expectFailedResult(const LoadResult& r) {
  EXPECT_EQ(r.Config, defaultConfig());
  EXPECT_EQ(r.SHA256, "");
  EXPECT_EQ(r.Fragments, 0);
  EXPECT_FALSE(r.Mtime.has_value());
}

// Success gives the empty string, so a passing load is checked as errText(r) == "".
std::string errText(const LoadResult& r) { return r.Err ? r.Err->message() : ""; }

TEST_F(LoadTest, MissingMainFile) {
  LoadResult r = loadConfig(path("absent.yml"));
  EXPECT_EQ(errText(r), "open " + path("absent.yml") + ": no such file or directory");
  expectFailedResult(r);
}

TEST_F(LoadTest, MainPathIsADirectory) {
  fs::create_directories(path("d"));
  // loadConfigFile reads the main file alone; a directory opens but fails at the read, and the
  // message says so.
  LoadResult r = loadConfigFile(path("d"));
  EXPECT_EQ(errText(r), "read " + path("d") + ": is a directory");
  expectFailedResult(r);
}

TEST_F(LoadTest, EmptyAndCommentOnlyFilesGiveDefaults) {
  // Both contents load as defaults, but their digests differ because the digest is taken over the
  // bytes, comments included.
  for (const std::string content : {"", "# nothing here\n\n"}) {
    std::string main = write("main.yml", content);
    LoadResult r = loadConfig(main);
    EXPECT_EQ(errText(r), "");
    EXPECT_EQ(r.Config, defaultConfig());
    EXPECT_EQ(r.SHA256, shortSha(content));
    EXPECT_EQ(r.Fragments, 0);
    EXPECT_TRUE(r.Mtime.has_value());
  }
  EXPECT_EQ(shortSha(""), "e3b0c44298fc");
}

TEST_F(LoadTest, MtimeKeepsNanoseconds) {
  std::string main = write("main.yml", "vaskory: {}\n");
  // utimensat takes the access time first and the modification time second; only the second,
  // nanoseconds included, must reach Mtime.
  timespec times[2] = {{1700000000, 123456789}, {1700000001, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, main.c_str(), times, 0), 0);
  LoadResult r = loadConfigFile(main);
  ASSERT_TRUE(r.Mtime.has_value());
  EXPECT_EQ(*r.Mtime, (FileTime{1700000001, 987654321}));
}

// A file time is published as the floor of its seconds for every time the
// file system holds: past April 2262 too, where a count of nanoseconds since
// 1970 overflows, and before 1970.
TEST_F(LoadTest, MtimeInWholeSecondsForEveryTime) {
  // 9223372800 s lies past the roughly 9223372036.85 s a signed 64-bit count of nanoseconds can
  // hold, so the first two cases overflow such a count; {-1, 500000000} is -0.5 s, whose floor is
  // -1, and 1712345609.999999999 floors to 1712345609.
  std::string main = write("main.yml", "vaskory: {}\n");
  struct Case {
    const char* what;
    timespec at;
    double want;
  } cases[] = {
      {"2262-04-12", {9223372800, 0}, 9223372800},
      {"2300-01-01", {10413792000, 0}, 10413792000},
      {"-0.5 s", {-1, 500000000}, -1},
      {"0", {0, 0}, 0},
      {"2024, a fraction below the next second", {1712345609, 999999999}, 1712345609},
  };
  for (const Case& c : cases) {
    timespec times[2] = {c.at, c.at};
    ASSERT_EQ(utimensat(AT_FDCWD, main.c_str(), times, 0), 0) << c.what;
    struct stat st;
    ASSERT_EQ(stat(main.c_str(), &st), 0);
    // Some file systems clamp or refuse such times; the case is skipped when the stored seconds
    // differ, and GTEST_SKIP also ends the cases after it.
    if (st.st_mtim.tv_sec != c.at.tv_sec) {
      GTEST_SKIP() << "the test directory's file system cannot hold " << c.what;
    }
    LoadResult r = loadConfigFile(main);
    ASSERT_TRUE(r.Mtime.has_value()) << c.what;
    EXPECT_EQ(unixSeconds(*r.Mtime), c.want) << c.what;
  }
}

TEST_F(LoadTest, MtimeFollowsSymbolicLink) {
  std::string real = write("real.yml", "vaskory: {}\n");
  // utimensat with flags 0 follows links, so the time is set on real.yml; the load through
  // link.yml must report that time, not the link's own.
  timespec times[2] = {{1600000000, 5}, {1600000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, real.c_str(), times, 0), 0);
  fs::create_symlink(real, path("link.yml"));
  LoadResult r = loadConfigFile(path("link.yml"));
  ASSERT_TRUE(r.Mtime.has_value());
  EXPECT_EQ(*r.Mtime, (FileTime{1600000000, 5}));
}

// Fragments load in byte order of their names: ".x.yml" first since '.' sorts before digits, then
// "10-b.yml" before "9-a.yml" since '1' sorts before '9'; the last to set a key wins, so cohort
// ends as nine. Only names ending in lowercase .yml count, dot-names included, so x.yaml, y.yml~
// and Z.YML are skipped and Fragments is 3.
TEST_F(LoadTest, FragmentsInByteOrderOfPaths) {
  std::string mainText = "vaskory:\n  cohort: main\n  march_interval: 5\n";
  std::string b = "vaskory:\n  cohort: ten\n  generation: 10\n";
  std::string a = "vaskory:\n  cohort: nine\n";
  std::string hidden = "vaskory: {log_level: warn}\n";
  std::string main = write("main.yml", mainText);
  write("conf.d/10-b.yml", b);
  write("conf.d/9-a.yml", a);
  write("conf.d/.x.yml", hidden);
  write("conf.d/x.yaml", "vaskory: {cohort: ignored}\n");
  write("conf.d/y.yml~", "vaskory: {cohort: ignored}\n");
  write("conf.d/Z.YML", "vaskory: {cohort: ignored}\n");
  LoadResult r = loadConfig(main);
  ASSERT_EQ(errText(r), "");
  EXPECT_EQ(r.Fragments, 3);
  EXPECT_EQ(r.Config.Vaskory.Cohort, "nine");    // 9-a.yml sorts last
  EXPECT_EQ(r.Config.Vaskory.Generation, 10);    // only 10-b.yml sets it
  EXPECT_EQ(r.Config.Vaskory.MarchInterval, 5);  // only the main file sets it
  EXPECT_EQ(r.Config.Vaskory.LogLevel, "warn");  // hidden names count
  // The digest covers the main file's bytes, then each fragment's name followed by its bytes, in
  // load order.
  EXPECT_EQ(r.SHA256, shortSha(mainText + ".x.yml" + hidden + "10-b.yml" + b + "9-a.yml" + a));

  // Through loadConfigFile the same main file loads without conf.d: no fragments and a digest of
  // the main text alone.
  LoadResult alone = loadConfigFile(main);
  ASSERT_EQ(errText(alone), "");
  EXPECT_EQ(alone.Fragments, 0);
  EXPECT_EQ(alone.Config.Vaskory.Cohort, "main");
  EXPECT_EQ(alone.SHA256, shortSha(mainText));
}

// Renaming a fragment or adding a comment changes the digest while the decoded config stays equal,
// since names and raw bytes both go into it.
TEST_F(LoadTest, DigestFollowsBytesNotValues) {
  std::string main = write("main.yml", "vaskory: {cohort: a}\n");
  write("conf.d/f.yml", "vaskory: {generation: 1}\n");
  LoadResult before = loadConfig(main);
  fs::rename(path("conf.d/f.yml"), path("conf.d/g.yml"));
  LoadResult renamed = loadConfig(main);
  write("main.yml", "vaskory: {cohort: a}  # note\n");
  LoadResult commented = loadConfig(main);
  ASSERT_EQ(errText(before) + errText(renamed) + errText(commented), "");
  EXPECT_EQ(before.Config, renamed.Config);
  EXPECT_EQ(before.Config, commented.Config);
  EXPECT_NE(before.SHA256, renamed.SHA256);
  EXPECT_NE(renamed.SHA256, commented.SHA256);
}

// A key dropped from the files is back at its default on the next load: nothing lingers from the
// previous result.
TEST_F(LoadTest, EachLoadStartsFromDefaults) {
  std::string main = write("main.yml", "vaskory: {cohort: x, generation: 3}\n");
  write("conf.d/f.yml", "vaskory: {blocker: true}\n");
  ASSERT_EQ(loadConfig(main).Config.Vaskory.Generation, 3);
  write("main.yml", "vaskory: {cohort: x}\n");
  fs::remove(path("conf.d/f.yml"));
  LoadResult r = loadConfig(main);
  EXPECT_EQ(r.Config.Vaskory.Generation, 0);
  EXPECT_FALSE(r.Config.Vaskory.Blocker);
  EXPECT_EQ(r.Fragments, 0);
}

// Validation runs on the merged config: the main file's march_interval 0 passes once a fragment
// sets 30, yet fails when loadConfigFile reads it alone; a bad log_level in a fragment fails only
// the combined load.
TEST_F(LoadTest, ValidationSeesTheCombination) {
  std::string main = write("main.yml", "vaskory: {march_interval: 0}\n");
  write("conf.d/fix.yml", "vaskory: {march_interval: 30}\n");
  EXPECT_EQ(errText(loadConfig(main)), "");
  LoadResult check = loadConfigFile(main);
  EXPECT_EQ(errText(check), "march_interval 0 outside 1..3600");
  expectFailedResult(check);

  write("main.yml", "vaskory: {}\n");
  write("conf.d/fix.yml", "vaskory: {log_level: LOUD}\n");
  EXPECT_EQ(errText(loadConfig(main)), "log_level \"LOUD\" not one of debug|info|warn|error");
  EXPECT_EQ(errText(loadConfigFile(main)), "");
}

TEST_F(LoadTest, DecodeErrors) {
  // A key repeated within one document is a decode error naming both lines, and it fails the whole
  // load.
  std::string main = write("main.yml", "vaskory:\n  cohort: a\n  cohort: b\n");
  LoadResult r = loadConfig(main);
  EXPECT_EQ(errText(r),
            "yaml: unmarshal errors:\n  line 3: mapping key \"cohort\" already defined at line 2");
  expectFailedResult(r);

  write("main.yml", "vaskory: {cohort: main}\n");
  // An unknown key in a fragment fails the load with the fragment's base name in front; the inner
  // error carries the decoder's message without it.
  write("conf.d/10-b.yml", "vaskory:\n  colour: red\n");
  r = loadConfig(main);
  EXPECT_EQ(errText(r),
            "10-b.yml: yaml: unmarshal errors:\n"
            "  line 2: field colour not found in type config.vaskorySection");
  ASSERT_TRUE(r.Err && r.Err->inner());
  EXPECT_EQ(
      r.Err->inner()->message(),
      "yaml: unmarshal errors:\n  line 2: field colour not found in type config.vaskorySection");
  expectFailedResult(r);
}

TEST_F(LoadTest, SameKeyInMainAndFragmentIsAllowed) {
  std::string main = write("main.yml", "vaskory: {cohort: main}\n");
  // a.yml gives cohort no value, which keeps the earlier one; b.yml then sets it, and a key
  // present in both the main file and a fragment is not a duplicate.
  write("conf.d/a.yml", "vaskory:\n  cohort:\n");  // a bare value leaves it
  write("conf.d/b.yml", "vaskory: {cohort: frag}\n");
  LoadResult r = loadConfig(main);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Config.Vaskory.Cohort, "frag");
}

TEST_F(LoadTest, UnusableConfDContributesNothing) {
  std::string main = write("main.yml", "vaskory: {}\n");
  // A missing conf.d and a conf.d that is a regular file both give no fragments and no error.
  LoadResult r = loadConfig(main);  // no conf.d at all
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Fragments, 0);
  write("conf.d", "not a directory\n");
  r = loadConfig(main);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Fragments, 0);
}

// Root reads any directory: a suite that runs as root loads as this user,
// a number of its own with no account (listed in tests/e2e/conftest.py).
constexpr uid_t kUnreadableConfDUid = 1'999'900'201;

// With conf.d unreadable the load still succeeds with zero fragments though a.yml is there;
// listable in the output shows the permission really applied to whoever loaded, and since root
// reads past it, under root the tree is handed to an unused uid and the load runs as that user.
TEST_F(LoadTest, UnreadableConfD) {
  std::string main = write("main.yml", "vaskory: {}\n");
  write("conf.d/a.yml", "vaskory: {cohort: a}\n");
  fs::permissions(path("conf.d"), fs::perms::none);
  auto loadAsOwner = [&] {
    bool listable = ::access(path("conf.d").c_str(), R_OK) == 0;
    LoadResult r = loadConfig(main);
    return "conf.d listable " + std::to_string(listable) + ", error \"" + errText(r) +
           "\", fragments " + std::to_string(r.Fragments);
  };
  std::string got;
  if (geteuid() == 0) {
    ASSERT_EQ(accountHolding(kUnreadableConfDUid), "") << "uid " << kUnreadableConfDUid;
    // lchown changes each entry itself, never the target of a link.
    for (const auto& p : fs::recursive_directory_iterator(dir_)) {
      ASSERT_EQ(::lchown(p.path().c_str(), kUnreadableConfDUid, kUnreadableConfDUid), 0)
          << p.path();
    }
    ASSERT_EQ(::chown(dir_.c_str(), kUnreadableConfDUid, kUnreadableConfDUid), 0);
    AsUserResult r = runAsUser(kUnreadableConfDUid, loadAsOwner);
    ASSERT_EQ(r.error, "");
    got = r.output;
  } else {
    got = loadAsOwner();
  }
  // Access is restored before the check, so TearDown can remove conf.d even when the expectation
  // fails.
  fs::permissions(path("conf.d"), fs::perms::owner_all);
  EXPECT_EQ(got, "conf.d listable 0, error \"\", fragments 0");
}

// Fragments are read through links: a directory named .yml fails at the read, a dangling link
// fails at the open, and a link to a file loads that file.
TEST_F(LoadTest, EntriesThatAreNotFiles) {
  std::string main = write("main.yml", "vaskory: {}\n");
  fs::create_directories(path("conf.d/d.yml"));
  LoadResult r = loadConfig(main);
  EXPECT_EQ(errText(r), "read " + path("conf.d/d.yml") + ": is a directory");
  expectFailedResult(r);

  fs::remove(path("conf.d/d.yml"));
  fs::create_symlink(path("nowhere.yml"), path("conf.d/l.yml"));
  r = loadConfig(main);
  EXPECT_EQ(errText(r), "open " + path("conf.d/l.yml") + ": no such file or directory");

  write("target.yml", "vaskory: {cohort: linked}\n");
  fs::remove(path("conf.d/l.yml"));
  fs::create_symlink(path("target.yml"), path("conf.d/l.yml"));
  r = loadConfig(main);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Config.Vaskory.Cohort, "linked");
}

// A FIFO nobody writes to is not an empty fragment: the load waits for a
// writer as long as for a quiet one, then fails instead of stalling.
TEST_F(LoadTest, FifoWithoutWriterFailsTheLoad) {
  std::string main = write("main.yml", "vaskory: {}\n");
  fs::create_directories(path("conf.d"));
  ASSERT_EQ(mkfifo(path("conf.d/p.yml").c_str(), 0600), 0);
  // Opening a FIFO for reading waits for a writer; with a 50 ms wait configured the load fails
  // with a message naming that wait instead of blocking the test.
  PosixFileSystem quick(std::chrono::milliseconds(50));
  LoadResult r = load(main, true, quick);
  EXPECT_EQ(errText(r), "read " + path("conf.d/p.yml") + ": no data for 50ms");
  expectFailedResult(r);
}

TEST_F(LoadTest, PathWithUncleanDirectoryPart) {
  write("sub/main.yml", "vaskory: {}\n");
  write("sub/conf.d/a.yml", "vaskory: {cohort: a}\n");
  fs::create_directories(path("other"));
  // The doubled slash, .. and . are resolved so conf.d is looked up beside sub/main.yml; other
  // exists so the .. passes through a real directory.
  LoadResult r = loadConfig(dir_ + "//other/../sub/./main.yml");
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Config.Vaskory.Cohort, "a");

  write("sub/conf.d/bad.yml", "vaskory: [\n");
  r = loadConfig(dir_ + "//other/../sub/./main.yml");
  // A fragment's decode error names it by its base name even through such a path.
  EXPECT_EQ(errText(r).substr(0, 13), "bad.yml: yaml");
}

TEST_F(LoadTest, RelativePathWithoutDirectory) {
  // conf.d is found relative to the current directory, and the error keeps the relative spelling
  // conf.d/sub.yml; the directory is restored before the checks run.
  write("main.yml", "vaskory: {}\n");
  fs::create_directories(path("conf.d/sub.yml"));
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  LoadResult r = loadConfig("main.yml");
  fs::current_path(old);
  EXPECT_EQ(errText(r), "read conf.d/sub.yml: is a directory");
}

// A directory named like a pattern is only ever its own literal directory:
// siblings that the pattern would match must not inject configuration.
TEST_F(LoadTest, DirectoryPartIsNeverAPattern) {
  // The siblings are what a glob would match: x[ab] and x* match xa and xb, cfg[1] matches cfg1,
  // q? matches qX. Each pattern directory first has no conf.d, so any fragment or non-default
  // value would have come from a sibling; then its own conf.d counts alone.
  write("xa/conf.d/1.yml", "vaskory: {generation: 1}\n");
  write("xb/conf.d/2.yml", "vaskory: {cohort: b}\n");
  write("cfg1/conf.d/1.yml", "vaskory: {cohort: injected}\n");
  write("qX/conf.d/1.yml", "vaskory: {cohort: injected}\n");
  for (const std::string dir : {"x[ab]", "x*", "cfg[1]", "q?", "y[", "back\\slash"}) {
    std::string main = write(dir + "/main.yml", "vaskory: {}\n");
    LoadResult r = loadConfig(main);
    EXPECT_EQ(errText(r), "") << dir;
    EXPECT_EQ(r.Fragments, 0) << dir;
    EXPECT_EQ(r.Config, defaultConfig()) << dir;

    write(dir + "/conf.d/own.yml", "vaskory: {cohort: own}\n");
    r = loadConfig(main);
    EXPECT_EQ(errText(r), "") << dir;
    EXPECT_EQ(r.Fragments, 1) << dir;
    EXPECT_EQ(r.Config.Vaskory.Cohort, "own") << dir;
  }
}

TEST_F(LoadTest, FilesOverTheSizeLimitFail) {
  // atLimit is exactly kMaxConfigFileBytes bytes, one '#', N - 2 spaces and one newline, and is a
  // YAML comment, so it loads; one byte more fails.
  std::string limit = std::to_string(kMaxConfigFileBytes);
  std::string atLimit = "#" + std::string(kMaxConfigFileBytes - 2, ' ') + "\n";
  std::string main = write("main.yml", atLimit);
  EXPECT_EQ(errText(loadConfig(main)), "");

  write("main.yml", atLimit + " ");
  LoadResult r = loadConfigFile(main);
  EXPECT_EQ(errText(r), "read " + main + ": file exceeds the limit of " + limit + " bytes");
  expectFailedResult(r);

  write("main.yml", "vaskory: {}\n");
  // A fragment over the limit fails the whole load and is named by its path.
  write("conf.d/big.yml", atLimit + "x");
  r = loadConfig(main);
  EXPECT_EQ(errText(r),
            "read " + path("conf.d/big.yml") + ": file exceeds the limit of " + limit + " bytes");
  expectFailedResult(r);
}

TEST_F(LoadTest, EndlessDevicesFail) {
  // /dev/zero never reaches end of file; the read stops at the limit with the same message, and
  // /dev/urandom behind a fragment link does the same.
  LoadResult r = loadConfigFile("/dev/zero");
  EXPECT_EQ(errText(r), "read /dev/zero: file exceeds the limit of " +
                            std::to_string(kMaxConfigFileBytes) + " bytes");
  std::string main = write("main.yml", "vaskory: {}\n");
  fs::create_directories(path("conf.d"));
  fs::create_symlink("/dev/urandom", path("conf.d/z.yml"));
  r = loadConfig(main);
  EXPECT_EQ(errText(r), "read " + path("conf.d/z.yml") + ": file exceeds the limit of " +
                            std::to_string(kMaxConfigFileBytes) + " bytes");
}

// Through the links of a mounted volume: reads go to the version directory,
// errors name the files as configured, the time is the version's file's.
TEST_F(LoadTest, VolumeOfLinkedVersions) {
  // The layout of a mounted volume: the files sit in ..v1, ..data links to it, and main.yml and
  // conf.d link through ..data.
  std::string mainText = "vaskory: {cohort: v1}\n";
  std::string fragment = "vaskory: {generation: 1}\n";
  std::string real = write("..v1/main.yml", mainText);
  write("..v1/conf.d/x.yml", fragment);
  fs::create_directories(path("..v1/conf.d/d.yml"));
  fs::create_directory_symlink("..v1", path("..data"));
  fs::create_symlink("..data/main.yml", path("main.yml"));
  fs::create_directory_symlink("..data/conf.d", path("conf.d"));
  timespec times[2] = {{1600000000, 7}, {1600000000, 7}};
  ASSERT_EQ(utimensat(AT_FDCWD, real.c_str(), times, 0), 0);

  LoadResult r = loadConfig(path("main.yml"));
  // The error names conf.d/d.yml as configured, not the path inside ..v1.
  EXPECT_EQ(errText(r), "read " + path("conf.d/d.yml") + ": is a directory");
  fs::remove(path("..v1/conf.d/d.yml"));
  r = loadConfig(path("main.yml"));
  EXPECT_EQ(errText(r), "");
  // With the directory removed the load succeeds, and the time is the one set on the version's
  // file, not a link's.
  EXPECT_EQ(r.SHA256, shortSha(mainText + "x.yml" + fragment));
  EXPECT_EQ(r.Config.Vaskory.Generation, 1);
  ASSERT_TRUE(r.Mtime.has_value());
  EXPECT_EQ(*r.Mtime, (FileTime{1600000000, 7}));
}

// ---- failures staged through the seam ----------------------------------------

// The main file's time reaches the result as its status gives it, for every
// time a file system holds.
TEST(LoadSeam, MtimeForEveryTime) {
  // Through the fake file system the main file's status time reaches Mtime unchanged, nanoseconds
  // included, and unixSeconds floors it, -0.5 s giving -1.
  struct Case {
    const char* what;
    FileTime mtime;
    double seconds;
  } cases[] = {
      {"2262-04-12", {9223372800, 0}, 9223372800},
      {"2300-01-01", {10413792000, 0}, 10413792000},
      {"-0.5 s", {-1, 500000000}, -1},
      {"0", {0, 0}, 0},
  };
  for (const Case& c : cases) {
    FakeFileSystem fake;
    fake.files["/etc/v/main.yml"] = "vaskory: {}\n";
    fake.mtime = c.mtime;
    LoadResult r = load("/etc/v/main.yml", true, fake);
    ASSERT_EQ(errText(r), "") << c.what;
    ASSERT_TRUE(r.Mtime.has_value()) << c.what;
    EXPECT_EQ(*r.Mtime, c.mtime) << c.what;
    EXPECT_EQ(unixSeconds(*r.Mtime), c.seconds) << c.what;
  }
}

// The fake serves files from files, lists directories from dirs, and fails a read or stat with the
// text staged for that path; b.yml is listed but fails to open, so the whole load fails with
// exactly that text.
TEST(LoadSeam, FailuresOfEachStep) {
  FakeFileSystem fake;
  fake.files["/etc/v/main.yml"] = "vaskory: {}\n";
  fake.files["/etc/v/conf.d/a.yml"] = "";
  fake.dirs["/etc/v/conf.d"] = {"a.yml", "b.yml"};
  fake.readErrors["/etc/v/conf.d/b.yml"] = "open /etc/v/conf.d/b.yml: permission denied";
  LoadResult r = load("/etc/v/main.yml", true, fake);
  EXPECT_EQ(errText(r), "open /etc/v/conf.d/b.yml: permission denied");
  expectFailedResult(r);

  fake.readErrors.clear();
  // Once b.yml reads, even empty, it counts as a fragment: Fragments is 2 and Mtime is the fake's
  // status time.
  fake.files["/etc/v/conf.d/b.yml"] = "";
  r = load("/etc/v/main.yml", true, fake);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Fragments, 2);
  EXPECT_EQ(r.Mtime, fake.mtime);

  // With false only the main file is loaded, and its failing stat fails the load.
  fake.statErrors["/etc/v/main.yml"] = "stat /etc/v/main.yml: permission denied";
  r = load("/etc/v/main.yml", false, fake);
  EXPECT_EQ(errText(r), "stat /etc/v/main.yml: permission denied");
  expectFailedResult(r);

  // The stat error is still staged, yet the read's failure is the one reported.
  fake.readErrors["/etc/v/main.yml"] = "read /etc/v/main.yml: input/output error";
  EXPECT_EQ(errText(load("/etc/v/main.yml", false, fake)),
            "read /etc/v/main.yml: input/output error");
}

TEST(LoadSeam, OutOfMemoryIsAFailedLoad) {
  // A path past the short-string buffer: its message needs the heap.
  const std::string path = "/etc/a-directory-with-a-long-name/main.yml";
  FakeFileSystem fake;
  fake.files[path] = "vaskory: {}\n";
  // The hook fails every later allocation and throws after the first read; the limit is put back
  // before any check, so the expectations can allocate.
  fake.afterRead = [](int) {
    failAllocationsAbove = 0;
    throw std::bad_alloc();
  };
  LoadResult r = load(path, false, fake);
  failAllocationsAbove = SIZE_MAX;
  EXPECT_EQ(errText(r), "load " + path + ": out of memory");
  expectFailedResult(r);
}

TEST(LoadSeam, RootDirectoryAndUnlistableConfD) {
  FakeFileSystem fake;
  fake.files["/main.yml"] = "vaskory: {}\n";
  fake.files["/conf.d/a.yml"] = "vaskory: {cohort: root}\n";
  fake.dirs["/conf.d"] = {"a.yml"};
  LoadResult r = load("/main.yml", true, fake);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Config.Vaskory.Cohort, "root");
  fake.dirs.clear();  // as if conf.d could not be opened
  r = load("/main.yml", true, fake);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Fragments, 0);
}

// ---- one version per load ------------------------------------------------------

// A volume as a cluster mounts one: main.yml and conf.d link through ..data
// into a directory per version, and an update repoints ..data.
class Volume : public FakeFileSystem {
 public:
  // main.yml and conf.d link through /v/..data, which starts out pointing at version 1's
  // directory.
  Volume() {
    links["/v/main.yml"] = "/v/..data/main.yml";
    links["/v/conf.d"] = "/v/..data/conf.d";
    install(1);
    point(1);
  }
  static std::string mainText(int v) { return "vaskory: {cohort: v" + std::to_string(v) + "}\n"; }
  static std::string fragmentText(int v) {
    return "vaskory: {generation: " + std::to_string(v) + "}\n";
  }
  void install(int v) {
    files[dir(v) + "/main.yml"] = mainText(v);
    files[dir(v) + "/conf.d/x.yml"] = fragmentText(v);
    dirs[dir(v) + "/conf.d"] = {"x.yml"};
  }
  void point(int v) { links["/v/..data"] = dir(v); }
  // What the cluster does: the new directory, the link over, the old one gone.
  void update(int from, int to) {
    install(to);
    point(to);
    files.erase(dir(from) + "/main.yml");
    files.erase(dir(from) + "/conf.d/x.yml");
    dirs.erase(dir(from) + "/conf.d");
  }

 private:
  static std::string dir(int v) { return "/v/..v" + std::to_string(v); }
};

// Every part of the result must come from version v: cohort, generation, fragment count and
// digest.
void expectVersion(const LoadResult& r, int v) {
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Config.Vaskory.Cohort, "v" + std::to_string(v));
  EXPECT_EQ(r.Config.Vaskory.Generation, v);
  EXPECT_EQ(r.Fragments, 1);
  EXPECT_EQ(r.SHA256, shortSha(Volume::mainText(v) + "x.yml" + Volume::fragmentText(v)));
}

TEST(LoadVolume, OneVersionPerLoad) {
  struct Case {
    std::string name;
    std::function<void(Volume&, int reads)> afterRead;
    int version;  // the one the load must see
    int reads;
  } cases[] = {
      {"no update", nullptr, 1, 2},
      {"update between the main file and the fragment",
       [](Volume& v, int n) {
         if (n == 1) {
           v.install(2);
           v.point(2);
         }
       },
       2, 4},
      // The pass that lost its directory ends at the stat of the file it read.
      {"update that deletes the directory being read",
       [](Volume& v, int n) {
         if (n == 1) v.update(1, 2);
       },
       2, 3},
      {"repointed and back within one pass: reads stay where they started",
       [](Volume& v, int n) {
         if (n == 1) v.install(2), v.point(2);
         if (n == 2) v.point(1);
       },
       1, 2},
      {"an update during each of four passes",
       [](Volume& v, int n) {
         if (n % 2 == 1 && n < 8) v.update((n + 1) / 2, (n + 3) / 2);
       },
       5, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume;
    // The hook reaches the Volume and the case by reference; both outlive the load.
    if (c.afterRead) volume.afterRead = [&](int n) { c.afterRead(volume, n); };
    expectVersion(load("/v/main.yml", true, volume), c.version);
    EXPECT_EQ(volume.reads, c.reads);
  }
}

TEST(LoadVolume, NeverSettlingFails) {
  Volume volume;
  // Every read installs a new version and drops the old one, so no pass sees a single version
  // throughout and the load gives up after 5 attempts.
  volume.afterRead = [&](int n) { volume.update(n, n + 1); };
  LoadResult r = load("/v/main.yml", true, volume);
  EXPECT_EQ(errText(r), "load /v/main.yml: the files kept changing while being read (5 attempts)");
  expectFailedResult(r);

  // With the hook cleared, the next load settles on the version the last update installed.
  volume.afterRead = nullptr;  // the last read's update stays in place
  expectVersion(load("/v/main.yml", true, volume), volume.reads + 1);
}

TEST(LoadVolume, ErrorsNameTheConfiguredPaths) {
  // Errors name the configured paths under /v, not the version directory the read went to; this
  // holds for the main file loaded with false too.
  Volume volume;
  volume.files.erase("/v/..v1/conf.d/x.yml");
  EXPECT_EQ(errText(load("/v/main.yml", true, volume)),
            "open /v/conf.d/x.yml: no such file or directory");
  volume.files.erase("/v/..v1/main.yml");
  EXPECT_EQ(errText(load("/v/main.yml", false, volume)),
            "open /v/main.yml: no such file or directory");
}

TEST(LoadVolume, FragmentAddedDuringALoad) {
  FakeFileSystem fake;
  fake.files["/p/main.yml"] = "";
  fake.files["/p/conf.d/a.yml"] = "vaskory: {cohort: a}\n";
  fake.dirs["/p/conf.d"] = {"a.yml"};
  // b.yml appears after the first read, the main file's, and the load ends with both fragments, b
  // last so its cohort wins; the main file is empty, so the digest starts with the first
  // fragment's name.
  fake.afterRead = [&](int n) {
    if (n != 1) return;
    fake.files["/p/conf.d/b.yml"] = "vaskory: {cohort: b}\n";
    fake.dirs["/p/conf.d"].push_back("b.yml");
  };
  LoadResult r = load("/p/main.yml", true, fake);
  EXPECT_EQ(errText(r), "");
  EXPECT_EQ(r.Fragments, 2);
  EXPECT_EQ(r.Config.Vaskory.Cohort, "b");
  EXPECT_EQ(r.SHA256, shortSha("a.yml" + fake.files["/p/conf.d/a.yml"] + "b.yml" +
                               fake.files["/p/conf.d/b.yml"]));
}

}  // namespace
