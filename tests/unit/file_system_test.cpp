// The POSIX side of the file-system seam: quiet FIFOs, error texts, status, links.
#include "file_system.h"

#include "all_descriptors_taken.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk-fs-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (int fd : held_) ::close(fd);
    fs::remove_all(dir_);
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // A descriptor closed after the test: a writer that stays, or a terminal's master.
  int hold(int fd) {
    EXPECT_GE(fd, 0);
    held_.push_back(fd);
    return fd;
  }

  std::string dir_;
  std::vector<int> held_;
};

// Whatever can keep a reader waiting waits at most the idle limit for data,
// and data that arrived before the silence does not count as the end.
TEST_F(PosixFileSystemTest, QuietFifosAndDevicesEndTheRead) {
  struct Case {
    std::string name;
    std::function<std::string()> make;  // the path to read
    std::string want;                   // the error after "read SHOWN: ", or the bytes read
  } cases[] = {
      {"fifo with a silent writer",
       [&] {
         std::string p = path("silent");
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         EXPECT_EQ(::write(hold(::open(p.c_str(), O_RDWR)), "vaskory:", 8), 8);
         return p;
       },
       "no data for 50ms"},
      {"fifo no writer opens",
       [&] {
         std::string p = path("unopened");
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "no data for 50ms"},
      {"fifo whose writer never wrote",
       [&] {
         std::string p = path("held");
         EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
         hold(::open(p.c_str(), O_RDWR));
         return p;
       },
       "no data for 50ms"},
      {"terminal nobody types at",
       [&] {
         int master = hold(posix_openpt(O_RDWR | O_NOCTTY));
         EXPECT_EQ(grantpt(master), 0);
         EXPECT_EQ(unlockpt(master), 0);
         return std::string(ptsname(master));
       },
       "no data for 50ms"},
      {"pipe whose writer closed",
       [&] {
         int ends[2];
         EXPECT_EQ(pipe(ends), 0);
         EXPECT_EQ(::write(ends[1], "vaskory: {}\n", 12), 12);
         ::close(ends[1]);
         return "/proc/self/fd/" + std::to_string(hold(ends[0]));
       },
       "=vaskory: {}\n"},
  };
  PosixFileSystem quick(milliseconds(50));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = c.make();
    std::string out;
    MaybeError err = quick.readFileAs(p, "shown.yml", 1 << 20, &out);
    if (c.want.starts_with("=")) {
      EXPECT_FALSE(err) << err->message();
      EXPECT_EQ(out, c.want.substr(1));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), "read shown.yml: " + c.want);
    }
  }
}

// A FIFO read before its writer has come reads as empty, just like one whose
// writer has come and gone; only the second is the end of the file.
TEST_F(PosixFileSystemTest, FifoWaitsForItsWriter) {
  struct Case {
    std::string name;
    std::string text;  // what the writer writes before it closes
  } cases[] = {
      {"writer with a file", "vaskory: {march_interval: 0}\n"},
      {"writer with nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string p = path("late-" + std::to_string(&c - cases));
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    // The delay puts the read's first attempt before any writer, far inside
    // the 10 s bound; the open waits for a reader, so a late read only makes
    // the writer later.
    std::thread writer([&] {
      std::this_thread::sleep_for(milliseconds(300));
      int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::write(fd, c.text.data(), c.text.size()), static_cast<ssize_t>(c.text.size()));
      ::close(fd);
    });
    std::string out = "stale";
    MaybeError err = PosixFileSystem().readFileAs(p, "late.yml", 1 << 20, &out);
    // A read that gave up early leaves the writer waiting for a reader.
    int release = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    ::close(release);
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(out, c.text);
  }
}

TEST_F(PosixFileSystemTest, ErrorsNameTheShownPath) {
  FileSystem& real = realFileSystem();
  std::string out;
  FileTime t;
  FileStatus st;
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
      {real.statusAs(path("absent/x"), "fd", &st), "stat fd: no such file or directory"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(c.err) << c.want;
    EXPECT_EQ(c.err->message(), c.want);
  }
}

// What the loader and the process collector read from a status, links followed.
TEST_F(PosixFileSystemTest, StatusFollowsLinks) {
  std::ofstream(path("five")) << "12345";
  timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  ASSERT_EQ(utimensat(AT_FDCWD, path("five").c_str(), times, 0), 0);
  fs::create_directories(path("d"));
  fs::create_symlink("five", path("link"));
  fs::create_directory_symlink("d", path("dlink"));
  FileSystem& real = realFileSystem();
  struct Case {
    const char* path;
    bool directory;
    int64_t size;  // -1: not checked
  } cases[] = {
      {"five", false, 5},
      {"link", false, 5},
      {"d", true, -1},
      {"dlink", true, -1},
  };
  for (const Case& c : cases) {
    FileStatus st;
    MaybeError err = real.status(path(c.path), &st);
    ASSERT_FALSE(err) << c.path << ": " << err->message();
    EXPECT_EQ(st.directory, c.directory) << c.path;
    if (c.size >= 0) {
      EXPECT_EQ(st.size, c.size) << c.path;
    }
    if (!c.directory) {
      EXPECT_EQ(st.mtime, (FileTime{1700000000, 5})) << c.path;
    }
  }
}

// The process collector tells a real proc file system by its magic number.
TEST_F(PosixFileSystemTest, FileSystemType) {
  FileSystem& real = realFileSystem();
  int64_t type = 0;
  ASSERT_TRUE(real.fileSystemType("/proc", &type));
  EXPECT_EQ(type, 0x9fa0);
  ASSERT_TRUE(real.fileSystemType(dir_, &type));
  EXPECT_NE(type, 0x9fa0);
  EXPECT_FALSE(real.fileSystemType(path("absent"), &type));
}

// Reads through the descriptor reserve get a descriptor when the process has
// no other; the plain file system's fail for want of one.
TEST_F(PosixFileSystemTest, ReadsThroughTheReserveWhenDescriptorsRunOut) {
  fs::create_directories(path("conf.d"));
  std::ofstream(path("main.yml")) << "vaskory: {}\n";
  std::ofstream(path("conf.d/a.yml")) << "";
  DescriptorReserve reserve;
  ASSERT_FALSE(reserve.take(1));
  PosixFileSystem reserved(reserve);
  PosixFileSystem plain;
  AllDescriptorsTaken all;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    MaybeError err = reserved.readFile(path("main.yml"), 1 << 20, &text);
    EXPECT_FALSE(err) << err->message();
    EXPECT_EQ(text, "vaskory: {}\n");
    std::vector<std::string> names;
    EXPECT_TRUE(reserved.listDir(path("conf.d"), &names));
    EXPECT_EQ(names, std::vector<std::string>{"a.yml"});
    EXPECT_EQ(reserve.held(), 1);
  }
  std::string text;
  MaybeError err = plain.readFileAs(path("main.yml"), "main.yml", 1 << 20, &text);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open main.yml: too many open files");
  std::vector<std::string> names;
  EXPECT_FALSE(plain.listDir(path("conf.d"), &names));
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
