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

// A file time is its floor in seconds for every time a file system holds:
// past April 2262, where a count of nanoseconds would overflow, and before
// 1970, where the floor is the second before.
TEST(UnixSeconds, FileTimesFloorForEveryTime) {
  struct Case {
    const char* what;
    FileTime t;
    double want;
  };
  const Case cases[] = {
      {"0", {0, 0}, 0},
      {"0.999999999 s", {0, 999999999}, 0},
      {"-0.5 s", {-1, 500000000}, -1},
      {"-1 s", {-1, 0}, -1},
      {"1969-12-31T23:59:58.000000001", {-2, 1}, -2},
      {"2024, a fraction below the next second", {1712345609, 999999999}, 1712345609},
      {"2262-04-11T23:47:16, the last second in nanoseconds", {9223372036, 854775807}, 9223372036},
      {"2262-04-12", {9223372800, 0}, 9223372800},
      {"2300-01-01", {10413792000, 0}, 10413792000},
      {"2300-01-01, a fraction", {10413792000, 999999999}, 10413792000},
      {"1677-09-21, before the first second in nanoseconds", {-9223372037, 0}, -9223372037},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unixSeconds(c.t), c.want) << c.what;
  }
}

}  // namespace
