// The host:port split of a listen address, shared by validation and listening,
// and the port check listening makes before any lookup.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// Splits "host:port" (IPv6 hosts in brackets) without resolving anything.
// Either output may be null when only the check is wanted.
MaybeError splitHostPort(std::string_view addr, std::string* host, std::string* port);

// Refuses a port that could only bind some other port: decimal digits worth
// more than 65535, or a name the resolver would cut short or read as a
// number. Empty (the system picks), numbers in range and other names pass;
// names are left to the lookup.
MaybeError checkPort(std::string_view port);
