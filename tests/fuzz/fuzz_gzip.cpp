// Whatever the body, the response's gzip member must inflate, with zlib as a
// client would, back to exactly that body, and leave nothing after it. One
// compressor serves every input, as the handler's serves every response, so
// an earlier input that leaked into a later member shows here too.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gzip.h"

namespace {

// The member's text, or std::abort on anything but one whole, valid member.
std::string inflateMember(const std::string& member) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) std::abort();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(member.data()));
  z.avail_in = static_cast<uInt>(member.size());
  std::string out;
  int rc = Z_OK;
  while (rc == Z_OK) {
    char buf[4096];
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  if (rc != Z_STREAM_END || z.avail_in != 0) std::abort();
  inflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gzip gzip;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Appended after what the buffer held: the prefix must stay as it was.
  std::string out = "head";
  if (gzip.compress(in, &out)) std::abort();
  if (out.compare(0, 4, "head") != 0) std::abort();
  if (inflateMember(out.substr(4)) != in) std::abort();
  return 0;
}
