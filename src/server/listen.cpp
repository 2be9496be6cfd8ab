// Opens the TCP listening socket for the metrics endpoint.
#include "listen.h"

#include <fcntl.h>
#include <netdb.h>

// Under TSan GCC warns about Asio's fences, which TSan cannot model.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <cstring>
#include <new>

#include "format.h"
#include "host_port.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// The kernel cuts a backlog down to net.core.somaxconn, so this asks for the
// largest the system allows; 65535 because older kernels kept the backlog in
// 16 bits, where a larger one would wrap.
constexpr int kBacklog = 65535;

Error opError(const std::string& addr, const char* op, const error_code& ec) {
  std::string why =
      ec.category() == boost::system::system_category() ? errnoText(ec.value()) : ec.message();
  return Error("listen tcp " + addr + ": " + op + ": " + why);
}

// A socket of this family cannot be made at all: a kernel without IPv6, or
// a process barred from it.
bool familyMissing(const error_code& ec) {
  return ec == boost::system::errc::address_family_not_supported ||
         ec == boost::system::errc::protocol_not_supported ||
         ec == error_code(EPFNOSUPPORT, boost::system::system_category());
}

// One attempt on one endpoint. An acceptor needs an event loop, so a
// throwaway one lends it (and holds three descriptors meanwhile); the
// listening descriptor then leaves Asio's hands for the server's own loop.
// *noFamily, when given, says whether the socket failed for want of its
// address family.
ListenResult listenOn(const std::string& addr, const tcp::endpoint& at, bool dualStack,
                      bool* noFamily = nullptr) {
  try {
    asio::io_context io(1);
    tcp::acceptor acceptor(io);
    error_code ec, ignored;
    acceptor.open(at.protocol(), ec);
    if (noFamily != nullptr) *noFamily = familyMissing(ec);
    if (ec) return {-1, opError(addr, "socket", ec)};
    fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    if (at.protocol() == tcp::v6()) {
      // A dual-stack socket left IPv6-only (net.ipv6.bindv6only) would serve
      // one family alone.
      acceptor.set_option(asio::ip::v6_only(!dualStack), ec);
      if (ec && dualStack) return {-1, opError(addr, "setsockopt", ec)};
    }
    acceptor.bind(at, ec);
    if (ec) return {-1, opError(addr, "bind", ec)};
    acceptor.listen(kBacklog, ec);
    if (ec) return {-1, opError(addr, "listen", ec)};
    return {acceptor.release(), std::nullopt};
  } catch (const boost::system::system_error& e) {
    // The event loop's own descriptors could not be had.
    return {-1, opError(addr, "socket", e.code())};
  } catch (const std::bad_alloc&) {
    return {-1, opError(addr, "socket", error_code(ENOMEM, boost::system::system_category()))};
  }
}

// The wildcard: one dual-stack IPv6 socket. Plain IPv4 only where the system
// has no IPv6 sockets at all: any other failure (another process holding the
// port's IPv6 side, say) fails the wildcard, rather than serve the port to
// IPv4 clients alone while IPv6 clients reach someone else.
ListenResult listenWildcard(const std::string& addr, uint16_t port) {
  bool noIpv6 = false;
  ListenResult r = listenOn(addr, tcp::endpoint(tcp::v6(), port), true, &noIpv6);
  if (!r.err || !noIpv6) return r;
  return listenOn(addr, tcp::endpoint(tcp::v4(), port), false);
}

}  // namespace

ListenResult listenTcp(const std::string& addr) {
  std::string host, port;
  if (MaybeError err = splitHostPort(addr, &host, &port)) {
    return {-1, Error("listen tcp: " + err->message())};
  }
  if (MaybeError err = checkPort(port)) {
    return {-1, Error("listen tcp " + addr + ": lookup: " + err->message())};
  }
  // The resolver reads the host up to a NUL, so it would bind what is before it.
  if (host.find('\0') != std::string::npos) {
    return {-1, Error("listen tcp " + addr + ": lookup: invalid host")};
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
  ListenResult result{-1, Error("listen tcp " + addr + ": no suitable address")};
  // Prefer an IPv4 address of a name, as resolvers are usually asked for.
  const addrinfo* chosen = res;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  if (chosen != nullptr && chosen->ai_addrlen <= sizeof(sockaddr_in6)) {
    tcp::endpoint at;
    std::memcpy(at.data(), chosen->ai_addr, chosen->ai_addrlen);
    result = isWildcardHost(host) ? listenWildcard(addr, at.port()) : listenOn(addr, at, false);
  }
  freeaddrinfo(res);
  return result;
}
