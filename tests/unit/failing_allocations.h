// Test helper: the test binary's operator new, which fails every allocation
// above a size while a test sets one, so that a call is cut short the way a
// shortage cuts it. Include it in one file of a test binary only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

// SIZE_MAX: nothing fails; 0: every allocation fails.
inline size_t failAllocationsAbove = SIZE_MAX;

void* operator new(size_t n) {
  if (n > failAllocationsAbove) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// GCC takes the malloc inside the replaced operator new for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
