// The text exposition format and the choice of encoder.
#include "exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "proto_exposition.h"

namespace {

// Where the next byte to escape is in s, or s.size(). memchr scans many
// bytes a step, where a loop over the bytes costs several instructions each.
size_t nextEscape(std::string_view s, bool quotes) {
  if (s.empty()) return 0;  // memchr takes no null pointer, even for no bytes
  const char* end = s.data() + s.size();
  for (char c : {'\\', '\n', '"'}) {
    if (c == '"' && !quotes) break;
    if (auto* p = static_cast<const char*>(std::memchr(s.data(), c, s.size())))
      end = std::min(end, p);
  }
  return static_cast<size_t>(end - s.data());
}

// Runs without anything to escape, which is nearly everything, go in whole.
void appendEscaped(std::string_view s, bool quotes, std::string* out) {
  for (size_t at = nextEscape(s, quotes); at < s.size(); at = nextEscape(s, quotes)) {
    out->append(s.substr(0, at));
    char c = s[at];
    *out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    s.remove_prefix(at + 1);
  }
  out->append(s);
}

std::string_view typeWord(MetricType t) { return t == MetricType::kCounter ? "counter" : "gauge"; }

void encodeText(const Family& f, std::string* out) {
  *out += "# HELP ";
  *out += f.name;
  *out += ' ';
  appendEscaped(f.help, false, out);
  *out += "\n# TYPE ";
  *out += f.name;
  *out += ' ';
  *out += typeWord(f.type);
  *out += '\n';
  char value[kValueTextMax];
  for (const Sample& s : f.samples) {
    *out += f.name;
    if (!s.labels.empty()) {
      *out += '{';
      for (size_t i = 0; i < s.labels.size(); ++i) {
        if (i > 0) *out += ',';
        *out += s.labels[i].name;
        *out += "=\"";
        appendEscaped(s.labels[i].value, true, out);
        *out += '"';
      }
      *out += '}';
    }
    *out += ' ';
    out->append(value, formatValueTo(s.value, value));
    *out += '\n';
  }
}

size_t put(char* buf, std::string_view s) {
  std::memcpy(buf, s.data(), s.size());
  return s.size();
}

}  // namespace

void encodeFamily(const Family& family, Format format, std::string* out) {
  switch (format) {
    case Format::kText:
      encodeText(family, out);
      break;
    case Format::kDelimited:
      encodeDelimited(family, out);
      break;
    case Format::kProtoText:
      encodeProtoText(family, false, out);
      break;
    case Format::kCompactText:
      encodeProtoText(family, true, out);
      break;
  }
}

size_t formatValueTo(double v, char* buf) {
  if (v == 1) return put(buf, "1");
  if (v == 0) return put(buf, "0");
  if (v == -1) return put(buf, "-1");
  if (std::isnan(v)) return put(buf, "NaN");
  if (std::isinf(v)) return put(buf, v > 0 ? "+Inf" : "-Inf");
  // Whole numbers below a million print as integers: the same digits the
  // layout below gives them, for less.
  if (v > -1e6 && v < 1e6 && v == std::trunc(v)) {
    return static_cast<size_t>(
        std::to_chars(buf, buf + kValueTextMax, static_cast<int64_t>(v)).ptr - buf);
  }

  // Shortest round-trip digits, then laid out by the decimal exponent.
  char sci[kValueTextMax];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, res.ptr - sci);
  size_t e = text.find('e');
  int exp = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  if (exp < -4 || exp > 5) return put(buf, text);

  size_t n = 0;
  std::string_view mant = text.substr(0, e);
  if (mant.front() == '-') {
    buf[n++] = '-';
    mant.remove_prefix(1);
  }
  char digits[kValueTextMax];
  size_t count = 0;
  for (char c : mant) {
    if (c != '.') digits[count++] = c;
  }
  if (exp < 0) {
    n += put(buf + n, "0.");
    std::memset(buf + n, '0', static_cast<size_t>(-exp - 1));
    n += static_cast<size_t>(-exp - 1);
    return n + put(buf + n, {digits, count});
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (count <= intLen) {
    n += put(buf + n, {digits, count});
    std::memset(buf + n, '0', intLen - count);
    return n + intLen - count;
  }
  n += put(buf + n, {digits, intLen});
  buf[n++] = '.';
  return n + put(buf + n, {digits + intLen, count - intLen});
}

std::string formatValue(double v) {
  char buf[kValueTextMax];
  return std::string(buf, formatValueTo(v, buf));
}
