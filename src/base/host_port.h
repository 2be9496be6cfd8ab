// The host:port split of a listen address, shared by validation and listening,
// the port check listening makes before any lookup, and which hosts are the
// wildcard.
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

// Whether the host is the wildcard: empty, or a numeric address the resolver
// reads as the unspecified one, IPv4 or IPv6, however it is written ("0",
// "0.0", "00.0.0.0", "0x0", "::0", "0:0:0:0:0:0:0:0", "::0.0.0.0", ...). Read
// as getaddrinfo reads numbers, so it agrees with the lookup; a name is never
// the wildcard, nor an IPv4-mapped address ("::ffff:0.0.0.0").
bool isWildcardHost(const std::string& host);
