// Descriptors held back for the service's own files.
#include "descriptor_reserve.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "format.h"

namespace {

// A placeholder needs no file: an eventfd holds a descriptor and nothing else.
int newPlaceholder() { return ::eventfd(0, EFD_CLOEXEC); }

bool outOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

}  // namespace

DescriptorReserve::~DescriptorReserve() {
  for (int fd : placeholders_) ::close(fd);
}

MaybeError DescriptorReserve::take(int count) {
  std::lock_guard lock(m_);
  wanted_ = count;
  // Room for them all now, so that taking one back never allocates.
  placeholders_.reserve(static_cast<size_t>(count));
  while (static_cast<int>(placeholders_.size()) < count) {
    int fd = newPlaceholder();
    if (fd < 0) {
      return Error("hold back a descriptor for the service's own files: " + errnoText(errno));
    }
    placeholders_.push_back(fd);
  }
  return std::nullopt;
}

int DescriptorReserve::openFile(const char* path, int flags) {
  std::lock_guard lock(m_);
  int fd = ::open(path, flags);
  if (fd >= 0 || !outOfDescriptors(errno) || placeholders_.empty()) return fd;
  ::close(placeholders_.back());
  placeholders_.pop_back();
  fd = ::open(path, flags);
  if (fd < 0) {
    int err = errno;
    refill();
    errno = err;
  }
  return fd;
}

void DescriptorReserve::closeFile(int fd) {
  std::lock_guard lock(m_);
  ::close(fd);
  refill();
}

void DescriptorReserve::closeDir(DIR* dir) {
  std::lock_guard lock(m_);
  ::closedir(dir);
  refill();
}

int DescriptorReserve::accept(int listener, int flags) {
  std::lock_guard lock(m_);
  return ::accept4(listener, nullptr, nullptr, flags);
}

int DescriptorReserve::held() {
  std::lock_guard lock(m_);
  return static_cast<int>(placeholders_.size());
}

void DescriptorReserve::refill() {
  if (static_cast<int>(placeholders_.size()) >= wanted_) return;
  // Fails only when the room went to another process (the system's table
  // was full); the next close tries again.
  int fd = newPlaceholder();
  if (fd >= 0) placeholders_.push_back(fd);
}
