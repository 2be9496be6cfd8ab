/*
 * Gives the POSIX implementation of FileSystem as one process-wide instance. It reads whole files
 * under a byte limit, with the descriptor closed on every return, and reads modification times
 * through stat. It also lists directories and resolves paths through realpath. Error messages name
 * the shown path, not the path actually opened.
 */
#include "file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "format.h"

namespace {

Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

// Closes the descriptor on every path out of a read.
class Fd {
 public:
  // A negative descriptor, as from a failed open, is never closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class PosixFileSystem : public FileSystem {
 public:
  MaybeError readFileAs(const std::string& path, const std::string& shown, size_t limit,
                        std::string* out) override {
    // Non-blocking open so that a FIFO without a writer cannot stall a load;
    // reads are blocking again afterwards.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return fileError("open", shown, errno);
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // out is cleared at the start, so a caller's earlier contents never mix with the file's bytes.
    out->clear();
    char buf[64 * 1024];
    for (;;) {
      // One byte past the limit tells a file of exactly limit bytes from a longer one.
      size_t want = std::min(sizeof buf, limit + 1 - out->size());
      // Before each read out holds at most limit bytes, so want is at least 1. With a limit of 10,
      // a file of 11 bytes or more fails and one of exactly 10 succeeds.
      ssize_t n = ::read(fd.get(), buf, want);
      // A zero-byte read is the end of the file, and out then holds all of it.
      if (n == 0) return std::nullopt;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fileError("read", shown, errno);
      }
      out->append(buf, static_cast<size_t>(n));
      // An oversized read is discarded and its memory given back, so a failure leaves out empty.
      if (out->size() > limit) {
        out->clear();
        out->shrink_to_fit();
        return fileTooLarge(shown, limit);
      }
    }
  }

  MaybeError modTimeAs(const std::string& path, const std::string& shown,
                       FileTime* mtime) override {
    struct stat st;
    // stat follows symbolic links, so the time is that of the target.
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", shown, errno);
    *mtime = FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return std::nullopt;
  }

  // Names are appended to what names already holds, in readdir's order, and "." and ".." are
  // skipped. False is returned only when opendir fails.
  bool listDir(const std::string& path, std::vector<std::string>* names) override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(std::move(name));
    }
    ::closedir(dir);
    return true;
  }

  bool realPath(const std::string& path, std::string* out) override {
    // Given a null buffer, realpath allocates the result with malloc, hence the free below.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return false;
    *out = resolved;
    std::free(resolved);
    return true;
  }
};

}  // namespace

Error fileTooLarge(const std::string& path, size_t limit) {
  return Error("read " + path + ": file exceeds the limit of " + std::to_string(limit) + " bytes");
}

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}
