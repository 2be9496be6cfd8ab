// Opens the TCP listening socket for the metrics endpoint.
#pragma once

#include <string>

#include "error.h"

struct [[nodiscard]] ListenResult {
  int fd = -1;  // a listening socket, close-on-exec; -1 with err set
  MaybeError err;
};

// Listens on "host:port". A wildcard host (isWildcardHost, host_port.h) takes
// IPv4 and IPv6 clients on one socket, or IPv4 clients alone where the
// system has no IPv6; a port whose IPv6 side another socket holds fails as
// any bind does. Addresses are reused at once; the backlog is the largest
// the system allows. Names resolve as usual; a port
// checkPort refuses (host_port.h) is never looked up, so it never binds.
ListenResult listenTcp(const std::string& addr);
