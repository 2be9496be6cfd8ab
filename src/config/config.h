// The configuration record, its defaults and validation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

struct Config {
  struct Section {
    int64_t MarchInterval = 60;
    int64_t Generation = 0;
    std::string Cohort = "default";
    std::string LogLevel = "info";
    std::string ListenAddr = "0.0.0.0:8903";
    bool Blocker = false;
    bool OhNo = false;
    bool operator==(const Section&) const = default;
  } Vaskory;
  bool operator==(const Config&) const = default;
};

Config defaultConfig();

// First failing rule wins; at most one problem is reported.
MaybeError validate(const Config& c);

// Splits "host:port" (IPv6 hosts in brackets) without resolving anything.
MaybeError splitHostPort(std::string_view addr, std::string* host, std::string* port);
