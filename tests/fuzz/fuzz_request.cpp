// The raw bytes of one connection through the request reader, as the server
// drives it: headers, framing rules, skipped bodies, pipelined requests. The
// first two bytes choose how the bytes arrive and how small the limits are.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "request_reader.h"

namespace {

using State = RequestReader::State;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = 1 + data[0] % 64;
  const ReadLimits limits{.header = 64 + size_t{data[1]} * 16, .skippedBody = size_t{data[1]} * 4};
  data += 2;
  size -= 2;
  ByteBudget budget(3 * limits.header);
  {
    RequestReader reader(budget, limits);
    size_t at = 0;
    // One pass of the server's loop for each request on the connection.
    for (bool open = true; open;) {
      State s = reader.advance();
      check(budget.used() <= limits.header);
      switch (s) {
        case State::kNeedMore: {
          if (at == size) {
            open = false;
            break;
          }
          size_t room = 0;
          char* into = reader.room(&room);
          check(room > 0);
          size_t n = std::min({room, step, size - at});
          std::memcpy(into, data + at, n);
          reader.commit(n);
          at += n;
          break;
        }
        case State::kHeader:
          if (framingRefusal(reader.request(), reader.version()) || !reader.bodySkippable()) {
            open = false;
          }
          break;
        case State::kBodyDone:
          reader.next();
          break;
        default:
          open = false;
      }
    }
    reader.release();
    check(budget.used() == 0);
  }
  return 0;
}
