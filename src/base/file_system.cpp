// The FileSystem seam's POSIX side: bounded reads that a quiet FIFO cannot hold, stat, statfs.
#include "file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "format.h"

namespace {

using Clock = std::chrono::steady_clock;

Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

// A descriptor or directory closed the way it was opened: through the
// reserve, if there is one.
void closeOwn(int fd, DescriptorReserve* descriptors) {
  if (descriptors != nullptr) {
    descriptors->closeFile(fd);
  } else {
    ::close(fd);
  }
}

void closeOwnDir(DIR* dir, DescriptorReserve* descriptors) {
  if (descriptors != nullptr) {
    descriptors->closeDir(dir);
  } else {
    ::closedir(dir);
  }
}

// Closes the descriptor on every path out of a read.
class Fd {
 public:
  Fd(int fd, DescriptorReserve* descriptors) : fd_(fd), descriptors_(descriptors) {}
  ~Fd() {
    if (fd_ >= 0) closeOwn(fd_, descriptors_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
  DescriptorReserve* descriptors_;
};

// Until fd has something to read or the deadline passes (false). A hang-up
// or an error counts as something: the next read reports it.
bool waitReadable(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n > 0 || (n < 0 && errno != EINTR)) return true;
  }
}

bool isFifo(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

MaybeError PosixFileSystem::readFileAs(const std::string& path, const std::string& shown,
                                       size_t limit, std::string* out) {
  // Non-blocking throughout: a FIFO without a writer opens at once, and a
  // quiet FIFO or device answers EAGAIN instead of holding the load. Files on
  // disk never answer EAGAIN: theirs stay plain blocking reads. No
  // controlling terminal is taken from a terminal named as a file.
  Fd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY), descriptors_);
  if (fd.get() < 0) return fileError("open", shown, errno);
  out->clear();
  char buf[64 * 1024];
  // The deadline moves with every piece of data, and only then: a device that
  // claims to be readable but never delivers still runs out of time.
  Clock::time_point quietUntil = Clock::now() + idleLimit_;
  bool awaitedWriter = false;
  for (;;) {
    // One byte past the limit tells a file of exactly limit bytes from a longer one.
    size_t want = std::min(sizeof buf, limit + 1 - out->size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n == 0) {
      // A FIFO whose writer has not come yet reads as empty too. poll tells
      // the two apart: it reports nothing until a writer has come, and a
      // hang-up once that writer has gone. Only an empty first read pays for
      // the question, so files with content cost nothing more.
      if (!out->empty() || awaitedWriter || !isFifo(fd.get())) return std::nullopt;
      awaitedWriter = true;
      if (!waitReadable(fd.get(), quietUntil)) return noData(shown);
      continue;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fileError("read", shown, errno);
      if (!waitReadable(fd.get(), quietUntil)) return noData(shown);
      continue;
    }
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > limit) {
      out->clear();
      out->shrink_to_fit();
      return fileTooLarge(shown, limit);
    }
    quietUntil = Clock::now() + idleLimit_;
  }
}

Error PosixFileSystem::noData(const std::string& shown) const {
  return Error("read " + shown + ": no data for " + durationText(idleLimit_));
}

MaybeError PosixFileSystem::statusAs(const std::string& path, const std::string& shown,
                                     FileStatus* out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fileError("stat", shown, errno);
  // The status's own fields: no time a file system holds overflows them.
  out->mtime =
      FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec)};
  out->directory = S_ISDIR(st.st_mode);
  out->size = static_cast<int64_t>(st.st_size);
  return std::nullopt;
}

bool PosixFileSystem::fileSystemType(const std::string& path, int64_t* type) {
  struct statfs st;
  if (::statfs(path.c_str(), &st) != 0) return false;
  *type = static_cast<int64_t>(st.f_type);
  return true;
}

bool PosixFileSystem::listDir(const std::string& path, std::vector<std::string>* names) {
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NONBLOCK);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    closeOwn(fd, descriptors_);
    return false;
  }
  // Closed however the listing ends: a name that cannot be copied throws.
  struct Closing {
    DIR* dir;
    DescriptorReserve* descriptors;
    ~Closing() { closeOwnDir(dir, descriptors); }
  } closing{dir, descriptors_};
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  return true;
}

int PosixFileSystem::open(const std::string& path, int flags) {
  if (descriptors_ != nullptr) return descriptors_->openFile(path.c_str(), flags);
  return ::open(path.c_str(), flags);
}

bool PosixFileSystem::realPath(const std::string& path, std::string* out) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return false;
  *out = resolved;
  std::free(resolved);
  return true;
}

Error fileTooLarge(const std::string& path, size_t limit) {
  return Error("read " + path + ": file exceeds the limit of " + std::to_string(limit) + " bytes");
}

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}
