/*
 * Drives two byte budgets through a table of sizes and checks that MemoryTrimmer runs its trim
 * callback exactly when check() reports true, and only once after each peak in the bytes held by
 * both budgets together.
 */
#include "memory_trim.h"

#include <gtest/gtest.h>

namespace {

constexpr size_t kMiB = size_t{1} << 20;

// A trim comes once after each peak, when the held bytes have fallen back,
// counted over all budgets together.
TEST(MemoryTrimmer, TrimsOnceAfterEachPeak) {
  ByteBudget headers(64 * kMiB), responses(64 * kMiB);
  int trims = 0;
  MemoryTrimmer trimmer({&headers, &responses}, [&] { ++trims; });
  BudgetShare a(headers), b(responses);

  // The table puts the peak between 7 MiB (4 + 3) and 8 MiB (4 + 4) combined, and the floor
  // between 2 MiB and 1 MiB. So only falling to 1 MiB after reaching 8 MiB trims.
  const struct {
    const char* step;
    size_t headerBytes, responseBytes;
    bool trims;
  } steps[] = {
      {"quiet", kMiB / 2, 0, false},
      {"below the peak", 4 * kMiB, 3 * kMiB, false},
      {"fallen after a small peak", 0, 0, false},
      {"at the peak, split over both", 4 * kMiB, 4 * kMiB, false},
      {"still above the floor", kMiB, kMiB, false},
      {"fallen to the floor", kMiB / 2, kMiB / 2, true},
      {"no new peak", 0, 0, false},
      {"a new peak", 20 * kMiB, 0, false},
      {"fallen again", 0, 0, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    ASSERT_TRUE(a.resize(s.headerBytes));
    ASSERT_TRUE(b.resize(s.responseBytes));
    int before = trims;
    EXPECT_EQ(trimmer.check(), s.trims);
    EXPECT_EQ(trims - before, s.trims ? 1 : 0);
  }
}

}  // namespace
