// The host:port split of a listen address, shared by validation and listening.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Splits "host:port" (IPv6 hosts in brackets) without resolving anything.
// Either output may be null when only the check is wanted.
MaybeError splitHostPort(std::string_view addr, std::string* host, std::string* port);
