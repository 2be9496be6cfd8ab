// gzip (RFC 1952) at zlib's default level, one compressor for every response.
// It is kept between calls instead of set up afresh each time.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "error.h"

// Not thread-safe, and needs no lock: the server's one thread makes every
// call, one after the other.
class Gzip {
 public:
  Gzip() = default;
  // zlib's state points back at the z_stream, so the object stays put.
  Gzip(const Gzip&) = delete;
  Gzip& operator=(const Gzip&) = delete;
  ~Gzip();

  // Appends `in` as one complete gzip member to `out`. A failed allocation
  // throws std::bad_alloc as elsewhere on the response path; whatever ends a
  // call early, the next one starts a clean member.
  MaybeError compress(std::string_view in, std::string* out);

 private:
  // The compressor, fresh or reset for a new member.
  MaybeError begin();
  void end();

  z_stream z_{};
  bool live_ = false;  // z_ set up by deflateInit2 and not yet ended
};
