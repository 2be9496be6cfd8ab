// A test whose tool is missing skips on a developer's machine, saying which;
// with VASKORY_REQUIRE_TOOLS set (and not "0"), as CI sets it, the same
// reason fails it instead, as the end-to-end files' require_tool does: a
// suite whose tools went missing cannot pass by skipping itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

inline bool toolsRequired() {
  const char* v = std::getenv("VASKORY_REQUIRE_TOOLS");
  return v != nullptr && std::string_view(v) != "" && std::string_view(v) != "0";
}

// In a test body: the executable at `path` must be there, or the test ends
// here (skipped, or failed under VASKORY_REQUIRE_TOOLS) with `reason`.
#define VK_REQUIRE_TOOL(path, reason)                                      \
  do {                                                                     \
    if (::access(path, X_OK) == 0) break;                                  \
    if (toolsRequired()) FAIL() << (reason) << " (VASKORY_REQUIRE_TOOLS)"; \
    GTEST_SKIP() << (reason);                                              \
  } while (false)
