#include "memory_reserve.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <new>

namespace memory_reserve {
namespace {

std::array<std::atomic<void*>, kPieces> pieces{};

// Left untouched: a piece is address space (what runs out under an
// address-space limit), not resident memory.
void* takePiece() { return std::malloc(kPieceBytes); }

// Gives back one piece; with none left, the allocation fails as usual.
void onAllocationFailure() {
  for (auto& piece : pieces) {
    if (void* p = piece.exchange(nullptr)) {
      std::free(p);
      return;
    }
  }
  throw std::bad_alloc();
}

}  // namespace

void install() {
  replenish();
  std::set_new_handler(onAllocationFailure);
}

bool replenish() {
  for (auto& piece : pieces) {
    if (piece.load() != nullptr) continue;
    void* p = takePiece();
    if (p == nullptr) return false;
    void* expected = nullptr;
    if (!piece.compare_exchange_strong(expected, p)) std::free(p);
  }
  return true;
}

}  // namespace memory_reserve
