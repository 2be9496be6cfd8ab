// The configuration record: defaults and validation.
#include "config.h"

#include "format.h"
#include "host_port.h"

Config defaultConfig() { return Config{}; }

// Interval, then log level, then address: with MarchInterval 5000 and LogLevel "trace", only the
// interval error comes back.
MaybeError validate(const Config& c) {
  const Config::Section& v = c.Vaskory;
  if (v.MarchInterval < 1 || v.MarchInterval > 3600) {
    return Error("march_interval " + std::to_string(v.MarchInterval) + " outside 1..3600");
  }
  if (v.LogLevel != "debug" && v.LogLevel != "info" && v.LogLevel != "warn" &&
      v.LogLevel != "error") {
    return Error("log_level " + quote(v.LogLevel) + " not one of debug|info|warn|error");
  }
  // The outputs are null, so only the form of the address is checked and nothing is kept.
  if (MaybeError err = splitHostPort(v.ListenAddr, nullptr, nullptr)) {
    return Error::wrap("listen_addr: ", std::move(*err));
  }
  return std::nullopt;
}
