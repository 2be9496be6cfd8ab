// Whatever the body, the response's gzip member must inflate, with zlib as a
// client would, back to exactly that body, and leave nothing after it. One
// compressor serves every input, as the handler's serves every response, so
// an earlier input that leaked into a later member shows here too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gzip.h"
#include "inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Gzip gzip;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Appended after what the buffer held: the prefix must stay as it was.
  std::string out = "head";
  if (gzip.compress(in, &out)) std::abort();
  if (out.compare(0, 4, "head") != 0) std::abort();
  Inflated member = inflateGzip(out.substr(4));
  if (member.status != Z_STREAM_END || member.left != 0 || member.text != in) std::abort();
  return 0;
}
