/*
 * Encodes one gathered family either in the text format, written here, or in one of the
 * protocol-buffer formats, whose encoders are declared in proto_exposition.h. formatValueTo
 * renders sample values: 1, 0, -1, NaN and the infinities as fixed words, and every other value
 * from its shortest round-trip scientific digits. Those digits are laid out plainly when the
 * decimal exponent lies between -4 and 5.
 */
#include "exposition.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

#include "proto_exposition.h"

namespace {

// Runs without anything to escape, which is nearly everything, go in whole.
void appendEscaped(std::string_view s, bool quotes, std::string* out) {
  // run is the start of the bytes not yet copied. With quotes on, a"b comes out as a\"b.
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
    out->append(s.substr(run, i - run));
    *out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    run = i + 1;
  }
  out->append(s.substr(run));
}

std::string_view typeWord(MetricType t) { return t == MetricType::kCounter ? "counter" : "gauge"; }

void encodeText(const Family& f, std::string* out) {
  *out += "# HELP ";
  *out += f.name;
  *out += ' ';
  // Help text keeps double quotes as they are; only backslashes and newlines are escaped.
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

// Writes no terminating NUL and returns the byte count, so callers can advance their offset.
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
      // The same encoder as kProtoText, with the flag set for the single-line form.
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

  // Shortest round-trip digits, then laid out by the decimal exponent.
  char sci[kValueTextMax];
  // With no precision given, to_chars yields the shortest digits that read back to v, e.g. 1234.5
  // becomes 1.2345e+03.
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view text(sci, res.ptr - sci);
  size_t e = text.find('e');
  int exp = 0;
  // from_chars rejects a leading '+', so it is skipped, while '-' is kept: "e+03" parses 03 as 3.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exp);
  // 1e6 stays 1e+06, and 0.00001 stays 1e-05.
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
  // For 0.00125, "1.25e-03" gives "0.", then two zeros, then the digits 125.
  if (exp < 0) {
    n += put(buf + n, "0.");
    std::memset(buf + n, '0', static_cast<size_t>(-exp - 1));
    n += static_cast<size_t>(-exp - 1);
    return n + put(buf + n, {digits, count});
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  // For 1200, digits "12" and an integer length of 4 give "12" followed by "00". For 1234.5, the
  // digits 12345 are split after four of them as 1234.5.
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
