// The host:port split of listen addresses, without resolving anything.
#include "host_port.h"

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
