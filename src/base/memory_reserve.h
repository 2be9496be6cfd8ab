// Memory held back for the moment an allocation fails. Code that fails to
// allocate must still unwind and clean up, and cleaning up allocates too
// (Asio posts the end of a coroutine while destroying it, from a destructor
// that must not throw): a second failure there ends the process. So operator
// new's failure handler gives back one piece of the reserve and lets the
// allocation try again; only once the reserve is spent does it fail.
//
// The handler is process-wide by nature (std::set_new_handler), so the
// reserve is too: one per process, its pieces in atomics.
#pragma once

#include <cstddef>

namespace memory_reserve {

inline constexpr size_t kPieces = 16;
inline constexpr size_t kPieceBytes = size_t{128} << 10;

// Takes the reserve (as far as memory allows) and installs the handler.
void install();
// Takes back the pieces given away, as far as memory allows; true when the
// reserve is whole again.
bool replenish();

}  // namespace memory_reserve
