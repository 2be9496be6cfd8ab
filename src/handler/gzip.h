// gzip (RFC 1952) of a whole body in one call, one compressor for every
// response. It is kept between calls instead of set up afresh each time.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

struct libdeflate_compressor;

// Not thread-safe, and needs no lock: the server's one thread makes every
// call, one after the other.
class Gzip {
 public:
  Gzip() = default;
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;
  ~Gzip();

  // Appends `in` as one complete gzip member to `out`. A compressor that
  // cannot be had (the next call tries again) or a compression that fails is
  // an error that leaves `out` as it was, so the caller can send `in` as it
  // is; a failed allocation of `out` throws std::bad_alloc as elsewhere on
  // the response path, and leaves the compressor as it was.
  MaybeError compress(std::string_view in, std::string* out);

 private:
  // Made at the first call, so a handler that never gzips holds none.
  libdeflate_compressor* compressor_ = nullptr;
};
