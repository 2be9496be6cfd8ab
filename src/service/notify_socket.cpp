// The notification datagrams, sent without the manager's client library.
#include "notify_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "format.h"

namespace {

// Texts a message carries are single lines by construction; a line feed
// would start another assignment, so none gets through.
std::string statusLine(std::string_view status) {
  std::string line = "STATUS=";
  for (char c : status) line += c == '\n' ? ' ' : c;
  return line;
}

uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Whether a datagram socket can reach the address: nothing is sent.
MaybeError probe(const std::string& address) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket: " + errnoText(errno));
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address.data()),
                     static_cast<socklen_t>(address.size()));
  int err = errno;
  ::close(fd);
  if (rc != 0) return Error("connect: " + errnoText(err));
  return std::nullopt;
}

}  // namespace

NotifySocket::NotifySocket(std::string_view name) {
  sockaddr_un sa{};
  if (name.empty()) return;
  if (name[0] != '/' && name[0] != '@') {
    problem_ = Error("not an absolute path or an abstract name");
    return;
  }
  if (name.size() >= sizeof sa.sun_path) {
    problem_ = Error("longer than " + std::to_string(sizeof sa.sun_path - 1) + " bytes");
    return;
  }
  sa.sun_family = AF_UNIX;
  name.copy(sa.sun_path, name.size());
  if (name[0] == '@') sa.sun_path[0] = '\0';
  // An abstract name is exactly its bytes long; a path ends at its NUL.
  size_t len = offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1);
  address_.assign(reinterpret_cast<const char*>(&sa), len);
  problem_ = probe(address_);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0 && !problem_) problem_ = Error("socket: " + errnoText(errno));
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

void NotifySocket::send(std::string_view message) const {
  if (fd_ < 0) return;
  (void)::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(address_.data()),
                 static_cast<socklen_t>(address_.size()));
}

void NotifySocket::ready(std::string_view status) const { send("READY=1\n" + statusLine(status)); }

void NotifySocket::reloading() const {
  // Newer managers want the moment of the request, to tell this reload's
  // READY=1 from an earlier one's.
  send("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(monotonicMicros()));
}

void NotifySocket::stopping() const { send("STOPPING=1"); }
