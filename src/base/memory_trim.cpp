// Handing freed memory back to the system after a peak.
#include "memory_trim.h"

#include <malloc.h>

MemoryTrimmer::MemoryTrimmer(std::vector<ByteBudget*> budgets, std::function<void()> trim)
    : budgets_(std::move(budgets)), trim_(std::move(trim)) {
  if (!trim_) trim_ = [] { malloc_trim(0); };
}

bool MemoryTrimmer::check() {
  size_t used = 0, peak = 0;
  for (const ByteBudget* b : budgets_) {
    used += b->used();
    peak += b->peak();
  }
  // Needs summed peaks of kPeak or more and summed use of kFloor or less: a 9 MiB peak with 0.5
  // MiB in use trims, while 2 MiB in use waits.
  if (peak < kPeak || used > kFloor) return false;
  for (ByteBudget* b : budgets_) b->resetPeak();
  trim_();
  return true;
}
