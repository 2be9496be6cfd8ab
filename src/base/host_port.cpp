// The host:port split of listen addresses and which hosts are the wildcard,
// without resolving anything.
#include "host_port.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The resolver's text ends at a NUL, and it reads a name of blanks, a sign
// and digits as a number, wrapping one beyond 65535 into range; no service
// name holds such bytes or begins with a sign.
bool fitForLookup(std::string_view name) {
  if (name.front() == '+' || name.front() == '-') return false;
  return std::none_of(name.begin(), name.end(),
                      [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace

MaybeError splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  auto fail = [&](const char* reason) {
    if (addr.empty()) return Error(reason);
    return Error("address " + std::string(addr) + ": " + reason);
  };
  size_t last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  size_t hostStart, hostEnd;  // host = addr[hostStart, hostEnd)
  size_t scanFrom;            // where stray brackets are looked for
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (close + 1 != last) {
      if (addr[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hostStart = 1;
    hostEnd = close;
    scanFrom = 1;
  } else {
    hostStart = 0;
    hostEnd = last;
    if (addr.substr(0, last).find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    scanFrom = 0;
  }
  if (addr.find('[', scanFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  size_t closeFrom = addr.front() == '[' ? hostEnd + 1 : 0;
  if (addr.find(']', closeFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  if (host != nullptr) *host = addr.substr(hostStart, hostEnd - hostStart);
  if (port != nullptr) *port = addr.substr(last + 1);
  return std::nullopt;
}

MaybeError checkPort(std::string_view port) {
  if (port.empty()) return std::nullopt;
  if (!std::all_of(port.begin(), port.end(), isDigit)) {
    if (fitForLookup(port)) return std::nullopt;
    return Error("invalid port");
  }
  unsigned value = 0;
  for (char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so no run of digits can overflow.
    if (value > 65535) return Error("port out of range");
  }
  return std::nullopt;
}

bool isWildcardHost(const std::string& host) {
  if (host.empty()) return true;
  // The resolver would read only what is before a NUL.
  if (host.find('\0') != std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST;  // numbers only: nothing is looked up
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool any = false;
  if (res->ai_family == AF_INET) {
    any = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_ANY);
  } else if (res->ai_family == AF_INET6) {
    any = IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(res->ai_addr)->sin6_addr);
  }
  freeaddrinfo(res);
  return any;
}
