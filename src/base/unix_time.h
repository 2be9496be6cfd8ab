// Seconds since the epoch, the way the metrics show a time.
#pragma once

#include <chrono>

// Whole seconds since the epoch, the fraction dropped (never rounded up), as
// a gauge's value.
double unixSeconds(std::chrono::system_clock::time_point t);
