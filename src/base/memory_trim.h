// Handing freed memory back to the system after a flood: buffers freed after
// a large peak stay resident in the allocator's arenas until trimmed.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "byte_budget.h"

class MemoryTrimmer {
 public:
  // Once the budgets together have held kPeak bytes, falling back to kFloor
  // is worth a trim.
  static constexpr size_t kPeak = size_t{8} << 20;
  static constexpr size_t kFloor = size_t{1} << 20;

  // `trim` hands free memory back (malloc_trim when not given). The budgets
  // must outlive the trimmer.
  explicit MemoryTrimmer(std::vector<ByteBudget*> budgets, std::function<void()> trim = {});

  // Called now and then: trims once after each peak, when the total has
  // fallen back. True when it trimmed.
  bool check();

 private:
  std::vector<ByteBudget*> budgets_;
  std::function<void()> trim_;
};
