// The service mode: start-up, serving and the signal loop.
#pragma once

#include <cstddef>
#include <string>

// The stack of the thread that loads, the service's main task or the check:
// the decoder recurses once per level of merged mappings, under 1 KiB a level
// and at most 1000 levels (680 KiB measured). An untouched stack costs
// address space only.
inline constexpr size_t kLoadStackBytes = size_t{4} << 20;

// Runs until SIGTERM or SIGINT (status 0) or a fatal failure (status 1); the
// process ends inside, without waiting for other threads.
[[noreturn]] void runService(const std::string& configPath);
