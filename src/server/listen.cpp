#include "listen.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "file_system.h"
#include "format.h"
#include "host_port.h"

namespace {

int maxBacklog() {
  std::string text;
  long n = 0;
  if (!realFileSystem().readFile("/proc/sys/net/core/somaxconn", 64, &text)) {
    std::from_chars(text.data(), text.data() + text.size(), n);
  }
  if (n > 0) return n > 65535 ? 65535 : static_cast<int>(n);
  return SOMAXCONN;
}

Error opError(const std::string& addr, const char* op, int err) {
  return Error("listen tcp " + addr + ": " + op + ": " + errnoText(err));
}

// One attempt on one resolved address.
ListenResult listenOn(const std::string& addr, const sockaddr* sa, socklen_t len, bool dualStack) {
  int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return {-1, opError(addr, "socket", errno)};
  int on = 1, off = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (sa->sa_family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, dualStack ? &off : &on, sizeof on);
  }
  if (bind(fd, sa, len) != 0) {
    int err = errno;
    close(fd);
    return {-1, opError(addr, "bind", err)};
  }
  if (::listen(fd, maxBacklog()) != 0) {
    int err = errno;
    close(fd);
    return {-1, opError(addr, "listen", err)};
  }
  return {fd, std::nullopt};
}

// The wildcard: one dual-stack IPv6 socket, or plain IPv4 where the system
// has no IPv6.
ListenResult listenWildcard(const std::string& addr, uint16_t port) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_addr = in6addr_any;
  ListenResult r = listenOn(addr, reinterpret_cast<sockaddr*>(&in6), sizeof in6, true);
  if (!r.err) return r;
  sockaddr_in in4{};
  in4.sin_family = AF_INET;
  in4.sin_port = htons(port);
  in4.sin_addr.s_addr = htonl(INADDR_ANY);
  ListenResult r4 = listenOn(addr, reinterpret_cast<sockaddr*>(&in4), sizeof in4, false);
  return r4.err ? r : r4;
}

bool isWildcardHost(const std::string& host) {
  return host.empty() || host == "0.0.0.0" || host == "::";
}

}  // namespace

ListenResult listenTcp(const std::string& addr) {
  std::string host, port;
  if (MaybeError err = splitHostPort(addr, &host, &port)) {
    return {-1, Error("listen tcp: " + err->message())};
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const char* node = host.empty() ? nullptr : host.c_str();
  const char* service = port.empty() ? "0" : port.c_str();
  // Numeric forms first; names only when that fails.
  int rc = getaddrinfo(node, service, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_SERVICE) {
    hints.ai_flags = AI_PASSIVE;
    rc = getaddrinfo(node, service, &hints, &res);
  }
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? errnoText(errno) : gai_strerror(rc);
    return {-1, Error("listen tcp " + addr + ": lookup: " + reason)};
  }
  uint16_t portNumber = 0;
  ListenResult result{-1, Error("listen tcp " + addr + ": no suitable address")};
  // Prefer an IPv4 address of a name, as resolvers are usually asked for.
  const addrinfo* chosen = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (chosen != nullptr) {
    if (chosen->ai_family == AF_INET) {
      portNumber = ntohs(reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_port);
    } else {
      portNumber = ntohs(reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_port);
    }
    result = isWildcardHost(host) ? listenWildcard(addr, portNumber)
                                  : listenOn(addr, chosen->ai_addr, chosen->ai_addrlen, false);
  }
  freeaddrinfo(res);
  return result;
}
