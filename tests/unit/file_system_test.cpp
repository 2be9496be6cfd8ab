#include "file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk-fs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }

  std::string dir_;
};

TEST_F(PosixFileSystemTest, ErrorsNameTheShownPath) {
  FileSystem& real = realFileSystem();
  std::string out;
  FileTime t;
  fs::create_directories(path("d"));
  struct Case {
    MaybeError err;
    std::string want;
  } cases[] = {
      {real.readFileAs(path("absent"), "conf.d/a.yml", 10, &out),
       "open conf.d/a.yml: no such file or directory"},
      {real.readFileAs(path("d"), "conf.d/d.yml", 10, &out), "read conf.d/d.yml: is a directory"},
      {real.readFileAs("/dev/zero", "z.yml", 10, &out),
       "read z.yml: file exceeds the limit of 10 bytes"},
      {real.modTimeAs(path("absent"), "main.yml", &t), "stat main.yml: no such file or directory"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err->message(), c.want);
  }
}

TEST_F(PosixFileSystemTest, RealPathFollowsEveryLink) {
  fs::create_directories(path("..v1/conf.d"));
  std::ofstream(path("..v1/conf.d/x.yml")) << "";
  fs::create_directory_symlink("..v1", path("..data"));
  fs::create_directory_symlink("..data/conf.d", path("conf.d"));
  fs::create_symlink("nowhere", path("dangling"));
  FileSystem& real = realFileSystem();
  std::string out;
  ASSERT_TRUE(real.realPath(path("conf.d/./x.yml"), &out));
  EXPECT_EQ(out, fs::canonical(dir_).string() + "/..v1/conf.d/x.yml");
  EXPECT_FALSE(real.realPath(path("dangling"), &out));
  EXPECT_FALSE(real.realPath(path("absent"), &out));
}

}  // namespace
