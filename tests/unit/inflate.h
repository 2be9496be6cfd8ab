// Test helper without a test framework, for the unit tests and the fuzz
// target alike: zlib inflating a gzip stream as a client would.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <string>

struct Inflated {
  std::string text;
  int status = Z_OK;  // Z_STREAM_END once one whole stream was read
  size_t left = 0;    // bytes after that stream
};

inline Inflated inflateGzip(const std::string& in) {
  Inflated r;
  z_stream z{};
  r.status = inflateInit2(&z, 15 + 16);
  if (r.status != Z_OK) return r;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  while (r.status == Z_OK) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    r.status = inflate(&z, Z_NO_FLUSH);
    r.text.append(buf, sizeof buf - z.avail_out);
  }
  r.left = z.avail_in;
  inflateEnd(&z);
  return r;
}
