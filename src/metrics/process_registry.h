// The registry the service serves, with the process collector already in it.
#pragma once

#include <memory>
#include <string>

#include "file_system.h"
#include "registry.h"

// A registry holding the process collector over "/proc".
std::unique_ptr<Registry> newRegistry();
// The same, reading "/proc" through fs, which must outlive the registry.
std::unique_ptr<Registry> newRegistry(FileSystem& fs);
// The same over another proc root (tests).
std::unique_ptr<Registry> newRegistry(std::string procRoot);
