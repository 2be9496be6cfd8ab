#include "unix_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace {

TEST(UnixSeconds, DropTheFraction) {
  struct Case {
    int64_t ns;
    double want;
  };
  const Case cases[] = {
      {0, 0},
      {100'900000000, 100},
      {1712345609'999999999, 1712345609},
      {1712345610'000000000, 1712345610},
  };
  for (const auto& c : cases) {
    auto t = std::chrono::system_clock::time_point(std::chrono::nanoseconds(c.ns));
    EXPECT_EQ(unixSeconds(t), c.want) << c.ns;
  }
}

}  // namespace
