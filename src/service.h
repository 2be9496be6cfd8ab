// The service mode: start-up, serving and the signal loop.
#pragma once

#include <string>

// Runs until SIGTERM or SIGINT (status 0) or a fatal failure (status 1); the
// process ends inside, without waiting for other threads.
[[noreturn]] void runService(const std::string& configPath);
