#include "file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"

namespace {

Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + errnoText(err));
}

class PosixFileSystem : public FileSystem {
 public:
  MaybeError readFile(const std::string& path, std::string* out) override {
    // Non-blocking open so that a FIFO without a writer cannot stall a load;
    // reads are blocking again afterwards.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fileError("open", path, errno);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out->clear();
    char buf[64 * 1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        int err = errno;
        ::close(fd);
        return fileError("read", path, err);
      }
      out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
  }

  MaybeError modTime(const std::string& path, FileTime* mtime) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
    *mtime = FileTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    return std::nullopt;
  }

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
};

}  // namespace

FileSystem& realFileSystem() {
  static PosixFileSystem fs;
  return fs;
}
