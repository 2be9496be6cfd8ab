// Descriptors held back for the service's own files: opens that get one when
// the process has no other, the placeholder taken back, accepts kept out.
#include "descriptor_reserve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "all_descriptors_taken.h"

namespace {

using namespace std::chrono_literals;

// Whether a plain open gets a descriptor now.
bool roomLeft() {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(DescriptorReserve, OwnFilesGetADescriptorWhenTheProcessHasNoOther) {
  DescriptorReserve reserve;
  ASSERT_FALSE(reserve.take(2));
  AllDescriptorsTaken all;
  ASSERT_FALSE(roomLeft());
  // One file for each placeholder, at once; the next one finds none.
  int first = reserve.openFile("/dev/null", O_RDONLY | O_CLOEXEC);
  int second = reserve.openFile("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(first, 0);
  EXPECT_GE(second, 0);
  EXPECT_EQ(reserve.held(), 0);
  errno = 0;
  EXPECT_EQ(reserve.openFile("/dev/null", O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, EMFILE);
  // Each file's room goes back to a placeholder, not to whoever opens next.
  reserve.closeFile(first);
  reserve.closeFile(second);
  EXPECT_EQ(reserve.held(), 2);
  EXPECT_FALSE(roomLeft());
  int again = reserve.openFile("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(again, 0);
  reserve.closeFile(again);
  EXPECT_EQ(reserve.held(), 2);
}

// An open that fails for another reason (the kernel finds no descriptor
// before it looks at the path) has its placeholder taken back at once, and
// a file opened while there was room gives its room back to no placeholder.
TEST(DescriptorReserve, PlaceholdersGoOnlyToOpensOutOfDescriptors) {
  DescriptorReserve reserve;
  ASSERT_FALSE(reserve.take(1));
  int roomy = reserve.openFile("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(roomy, 0);
  {
    AllDescriptorsTaken all;
    errno = 0;
    EXPECT_EQ(reserve.openFile("/nonexistent/main.yml", O_RDONLY | O_CLOEXEC), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(reserve.held(), 1);
    reserve.closeFile(roomy);
    EXPECT_EQ(reserve.held(), 1);
    EXPECT_TRUE(roomLeft()) << "a file opened with room to spare took its room back";
  }
}

TEST(DescriptorReserve, DirectoriesCloseTheirRoomBackToAPlaceholder) {
  DescriptorReserve reserve;
  ASSERT_FALSE(reserve.take(1));
  AllDescriptorsTaken all;
  int fd = reserve.openFile("/proc/self/fd", O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  DIR* dir = fdopendir(fd);
  ASSERT_NE(dir, nullptr);
  EXPECT_NE(readdir(dir), nullptr);
  reserve.closeDir(dir);
  EXPECT_EQ(reserve.held(), 1);
  EXPECT_FALSE(roomLeft());
}

// A listening socket on a free loopback port and a client connected to it,
// waiting to be accepted.
class PendingConnection {
 public:
  PendingConnection() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~PendingConnection() {
    ::close(client_);
    ::close(listener_);
  }
  int listener() const { return listener_; }

 private:
  int listener_ = -1;
  int client_ = -1;
};

TEST(DescriptorReserve, AcceptsNeverTakeAPlaceholdersRoom) {
  PendingConnection pending;
  DescriptorReserve reserve;
  ASSERT_FALSE(reserve.take(1));
  AllDescriptorsTaken all;
  errno = 0;
  EXPECT_EQ(reserve.accept(pending.listener(), SOCK_CLOEXEC), -1);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(reserve.held(), 1);
}

// What the thread `tid` of this process sleeps in, as the kernel names it.
std::string sleepsIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/wchan");
  std::string name;
  in >> name;
  return name;
}

bool waitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Between a placeholder's close and the open it makes room for, no accept
// may run: an accept waits for an open under way. A FIFO's open, which
// waits for a writer, holds one under way for as long as the test likes.
TEST(DescriptorReserve, AnAcceptWaitsForAnOpenUnderWay) {
  char tmpl[] = "/tmp/vk-reserve-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string fifo = std::string(tmpl) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  PendingConnection pending;
  DescriptorReserve reserve;

  std::atomic<pid_t> opener{0};
  std::thread open([&] {
    opener = static_cast<pid_t>(syscall(SYS_gettid));
    int fd = reserve.openFile(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) reserve.closeFile(fd);
  });
  // Waiting for a writer: not on a lock, nor running.
  ASSERT_TRUE(waitFor([&] {
    std::string in = opener != 0 ? sleepsIn(opener) : "";
    return !in.empty() && in != "0" && in.find("futex") == std::string::npos;
  })) << sleepsIn(opener);

  // Set before the writer comes, which is what ends the open.
  std::atomic<bool> released{false};
  std::atomic<pid_t> acceptor{0};
  std::atomic<bool> accepted{false};
  std::atomic<bool> acceptedAfterTheOpen{false};
  std::thread accept([&] {
    acceptor = static_cast<pid_t>(syscall(SYS_gettid));
    int fd = reserve.accept(pending.listener(), SOCK_CLOEXEC);
    acceptedAfterTheOpen = released.load();
    accepted = true;
    if (fd >= 0) ::close(fd);
  });
  EXPECT_TRUE(waitFor([&] {
    return accepted || (acceptor != 0 && sleepsIn(acceptor).find("futex") != std::string::npos);
  }));
  EXPECT_FALSE(accepted) << "the accept ran while the open was under way";

  released = true;
  int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  open.join();
  accept.join();
  ::close(writer);
  unlink(fifo.c_str());
  rmdir(tmpl);
  EXPECT_TRUE(acceptedAfterTheOpen);
}

}  // namespace
