// The configuration record, its defaults and validation.
#pragma once

#include <cstdint>
#include <string>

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
