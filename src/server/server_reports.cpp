// The out-of-memory report's record.
#include "server_reports.h"

void OomReport::report() noexcept {
  auto now = std::chrono::steady_clock::now();
  if (!throttle_.due(now)) return;
  try {
    log_.log(kError, "http: out of memory; connection closed", {{"connections", closed_}});
  } catch (...) {
    return;  // the next event tries again
  }
  closed_ = 0;
  throttle_.logged(now);
}
