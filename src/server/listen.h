// Opens the TCP listening socket for the metrics endpoint.
#pragma once

#include <string>

#include "error.h"

struct [[nodiscard]] ListenResult {
  int fd = -1;  // a listening socket, close-on-exec; -1 with err set
  MaybeError err;
};

// Listens on "host:port". A wildcard host takes IPv4 and IPv6 clients on one
// socket where the system allows it; addresses are reused at once; the
// backlog is the largest the system allows. Names resolve as usual; a port
// checkPort refuses (host_port.h) is never looked up, so it never binds.
ListenResult listenTcp(const std::string& addr);
