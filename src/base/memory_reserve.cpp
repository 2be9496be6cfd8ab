// Memory held back for the moment an allocation fails.
#include "memory_reserve.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <new>

namespace memory_reserve {
namespace {

std::array<std::atomic<void*>, kPieces> pieces{};

// A mapping of its own that is never touched: address space (what runs out
// under an address-space limit), not resident memory. malloc would write its
// chunk header into the first page of each piece, and once the first piece
// went back it would serve the next from the heap.
void* takePiece() {
  void* p = mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void givePiece(void* p) { munmap(p, kPieceBytes); }

// Gives back one piece; with none left, the allocation fails as usual.
void onAllocationFailure() {
  for (auto& piece : pieces) {
    if (void* p = piece.exchange(nullptr)) {
      givePiece(p);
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
    if (!piece.compare_exchange_strong(expected, p)) givePiece(p);
  }
  return true;
}

}  // namespace memory_reserve
