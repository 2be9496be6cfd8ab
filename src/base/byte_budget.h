// A bound on bytes that many connections hold at once (unfinished request
// headers, responses their clients have not read), taken in shares that
// grow only within the bound and never wait for room.
#pragma once

#include <algorithm>
#include <cstddef>

// Used by the server's one thread only, so it needs no lock.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Moves a share from `from` to `to` bytes; false, changing nothing, when
  // the growth does not fit.
  bool change(size_t from, size_t to) {
    if (to > from) {
      if (to - from > limit_ - used_) return false;
      used_ += to - from;
      peak_ = std::max(peak_, used_);
    } else {
      used_ -= from - to;
    }
    return true;
  }

  size_t used() const { return used_; }

  // The highest total since the last reset.
  size_t peak() const { return peak_; }
  void resetPeak() { peak_ = used_; }

 private:
  const size_t limit_;
  size_t used_ = 0;
  size_t peak_ = 0;
};

// One holder's share of a budget; it goes back with the holder.
class BudgetShare {
 public:
  explicit BudgetShare(ByteBudget& budget) : budget_(budget) {}
  ~BudgetShare() { release(); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  [[nodiscard]] bool resize(size_t bytes) {
    if (!budget_.change(bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
  }
  // Shrinking always fits.
  void release() { (void)resize(0); }

 private:
  ByteBudget& budget_;
  size_t bytes_ = 0;
};
