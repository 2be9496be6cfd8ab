// Small formatters shared across units.
#include "format.h"

#include <cstdint>
#include <cstring>

namespace {

// Printable in the sense of the usual string-literal conventions: graphic
// characters and the plain space; controls and format characters are not.
bool printable(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, bidi controls
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and marks
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;    // private use
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tag characters
  if (r >= 0xF0000) return false;                  // supplementary private use
  // Masking away the low bit catches the last two code points of every plane: U+FFFE and U+FFFF,
  // and likewise 0x1FFFE & 0xFFFE gives 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;        // non-characters
  return true;
}

// Writes a backslash, the prefix and exactly digits hexadecimal digits, highest nibble first;
// hexDigit keeps only the low four bits of each shifted value, so value 0x7 with 2 digits gives
// \x07 with its leading zero kept.
void hexEscape(std::string* out, char prefix, uint32_t value, int digits) {
  out->push_back('\\');
  out->push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out->push_back(hexDigit(value >> shift));
}

}  // namespace

size_t decodeUtf8(std::string_view s, size_t i, uint32_t* rune) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  size_t n;
  uint32_t r;
  if (c < 0x80) {
    *rune = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of s is refused before any byte past the end is read.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives ((0x2 << 6 | 0x02) << 6) | 0x2C =
    // 0x20AC.
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  *rune = r;
  return n;
}

bool validUtf8(std::string_view s) {
  uint32_t rune;
  // An empty s is valid; each step advances by the length just decoded, which is never zero while
  // the loop goes on.
  for (size_t i = 0, n; i < s.size(); i += n) {
    if ((n = decodeUtf8(s, i, &rune)) == 0) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = decodeUtf8(s, i, &r);
    // A byte that starts no valid sequence is escaped alone and decoding resumes at the next byte,
    // so the two bytes E2 82 at the end of s become \xe2\x82.
    if (n == 0) {
      hexEscape(&out, 'x', static_cast<uint8_t>(s[i]), 2);
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          hexEscape(&out, 'x', r, 2);
        } else if (r < 0x10000) {
          hexEscape(&out, 'u', r, 4);
        } else {
          hexEscape(&out, 'U', r, 8);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string errnoText(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only the first letter is lowered, and not when the second is also a capital, so a reason that
  // opens with an acronym keeps its case.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

std::string durationText(std::chrono::milliseconds d) {
  // Whole seconds only: 10000 gives "10s", 1500 gives "1500ms", and 0 gives "0s".
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}
