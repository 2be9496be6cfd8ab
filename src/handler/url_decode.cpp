// Percent-decoding of the path and the query of a request target.
#include "url_decode.h"

#include "text.h"

bool percentDecode(std::string_view in, bool plusAsSpace, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      *out += ' ';
    } else {
      *out += c;
    }
  }
  return true;
}
