// What a YAML scalar resolves to: tag and value from its text, its written tag and its quoting.
#include "yaml_scalar.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "text.h"

namespace {

// Declared ahead of its definition because resolvePlain tests for a timestamp before it tries a
// number.
bool isTimestamp(std::string_view s);

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Exact words that resolve without further parsing.
bool resolveWord(std::string_view s, ScalarValue* out) {
  static constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};
  static constexpr std::array<std::string_view, 3> kTrue = {"true", "True", "TRUE"};
  static constexpr std::array<std::string_view, 3> kFalse = {"false", "False", "FALSE"};
  static constexpr std::array<std::string_view, 3> kInf = {".inf", ".Inf", ".INF"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN", ".NAN"};
  auto in = [](const auto& words, std::string_view w) {
    for (std::string_view x : words) {
      if (x == w) return true;
    }
    return false;
  };
  // Matching is exact, so only the listed spellings resolve: "True" is a boolean, while "tRUE"
  // matches no word here.
  if (in(kNull, s)) {
    out->tag = "!!null";
  } else if (in(kTrue, s) || in(kFalse, s)) {
    out->tag = "!!bool";
    out->boolean = in(kTrue, s);
  } else if (in(kNan, s)) {
    out->tag = "!!float";
    out->floating = std::numeric_limits<double>::quiet_NaN();
  } else if (in(kInf, s) || ((s.starts_with('+') || s.starts_with('-')) && in(kInf, s.substr(1)))) {
    out->tag = "!!float";
    out->floating = s.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  } else if (s == "<<") {
    out->tag = "!!merge";
  } else {
    return false;
  }
  return true;
}

// Sign, then 0x / 0o / 0b, a leading 0 for octal, or decimal digits.
bool parseInteger(std::string_view s, ScalarValue* out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A leading 0 followed by more text picks the base: "0x1F" is hexadecimal, "0b101" is binary,
  // and "017" is octal with only the 0 removed. A lone "0" stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    base = (p == 'x' || p == 'X')   ? 16
           : (p == 'o' || p == 'O') ? 8
           : (p == 'b' || p == 'B') ? 2
                                    : 0;
    s.remove_prefix(base == 0 ? 1 : 2);
    if (base == 0) base = 8;
  }
  // A sign or prefix with no digits after it, such as "+" or "0x", is not an integer.
  if (s.empty()) return false;
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // largest magnitude of interest
  uint64_t magnitude = 0;
  bool huge = false;
  for (char c : s) {
    int d = hexValue(c);
    if (d < 0 || d >= base) return false;
    // The test is magnitude*base+d > 2^63, rearranged to avoid the multiplication. Accumulation
    // stops once the next step would pass 2^63, the largest magnitude either sign needs, so
    // magnitude never overflows. Later digits are still checked, so bad text still fails.
    if (!huge && magnitude > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      huge = true;
    }
    if (!huge) magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  out->tag = "!!int";
  if (negative) {
    if (huge) {
      out->range = ScalarValue::Range::kBelowMin;
    } else {
      out->integer = static_cast<int64_t>(0 - magnitude);  // two's complement wrap for -2^63
    }
  } else if (huge || magnitude == kLimit) {
    out->range = ScalarValue::Range::kAboveMax;
  } else {
    out->integer = static_cast<int64_t>(magnitude);
  }
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool floatSyntax(std::string_view s) {
  // Digits after the point are optional, but a digit must come before or after it: "1." and ".5"
  // pass, "." does not. An exponent needs digits, so "1e" fails.
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// Resolution of untagged plain text.
ScalarValue resolvePlain(std::string_view text) {
  // Tries words, then timestamps, then integers, then floats; anything else is a string.
  // Underscores are dropped before number parsing, so "1_000" is the integer 1000.
  ScalarValue v;
  if (resolveWord(text, &v)) return v;
  char c = text[0];  // not empty: "" is null
  if (isDigit(c) || c == '+' || c == '-' || c == '.') {
    if (c != '.' && isTimestamp(text)) {
      v.tag = "!!timestamp";
      return v;
    }
    std::string plain;
    for (char x : text) {
      if (x != '_') plain.push_back(x);
    }
    if (c != '.' && parseInteger(plain, &v)) return v;
    if (floatSyntax(plain)) {
      v.tag = "!!float";
      // The syntax was checked above, so strtod consumes the whole text. A value too large, such
      // as "1e400", comes back as infinity, which decodeInt later rejects.
      v.floating = std::strtod(plain.c_str(), nullptr);
      return v;
    }
  }
  v.tag = "!!str";
  return v;
}

// Only these written tags are checked against the text. Any other tag is kept as written, without
// reading the text.
bool resolvableTag(std::string_view tag) {
  return tag == "!!null" || tag == "!!bool" || tag == "!!int" || tag == "!!float" ||
         tag == "!!timestamp";
}

// Reads minDigits..maxDigits decimal digits at *i.
bool number(std::string_view s, size_t* i, size_t minDigits, size_t maxDigits, int* value) {
  // Stops after maxDigits even if more digits follow, leaving them to the caller's next check.
  // With at most four digits, the value cannot overflow.
  size_t start = *i;
  int v = 0;
  while (*i < s.size() && *i - start < maxDigits && isDigit(s[*i])) v = v * 10 + (s[(*i)++] - '0');
  *value = v;
  return *i - start >= minDigits;
}

bool validDate(int year, int month, int day) {
  // Gregorian leap years: 2000-02-29 is valid and 1900-02-29 is not, so the latter text is no
  // timestamp.
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// A timestamp such as 2001-12-14 or 2001-12-14T21:59:43.10-05:00.
bool isTimestamp(std::string_view s) {
  // The year takes exactly four digits, month and day one or two. A date alone is a timestamp. A
  // time after a space must end there, while a time after T or t must end in a zone.
  size_t i = 0;
  int year, month, day;
  if (!number(s, &i, 4, 4, &year) || i >= s.size() || s[i++] != '-') return false;
  if (!number(s, &i, 1, 2, &month) || i >= s.size() || s[i++] != '-') return false;
  if (!number(s, &i, 1, 2, &day) || !validDate(year, month, day)) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hour, minute, second, ignored;
  if (!number(s, &i, 1, 2, &hour) || i >= s.size() || s[i++] != ':') return false;
  if (!number(s, &i, 1, 2, &minute) || i >= s.size() || s[i++] != ':') return false;
  if (!number(s, &i, 1, 2, &second)) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  // A fraction needs at least one digit after the point. A bare point is left in place and then
  // fails the checks below.
  if (i + 1 < s.size() && s[i] == '.' && isDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (sep == ' ') return i == s.size();
  // The T forms carry a zone: Z or +hh:mm / -hh:mm.
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  if (!number(s, &i, 2, 2, &ignored) || i >= s.size() || s[i++] != ':') return false;
  return number(s, &i, 2, 2, &ignored) && i == s.size();
}

}  // namespace

// Matching is exact, so mixed spellings such as "yEs" are not booleans. decodeBool calls this only
// for text that resolved to !!str.
bool legacyBool(std::string_view text, bool* value) {
  static constexpr std::array<std::pair<std::string_view, bool>, 16> kWords = {{
      {"y", true},
      {"Y", true},
      {"yes", true},
      {"Yes", true},
      {"YES", true},
      {"on", true},
      {"On", true},
      {"ON", true},
      {"n", false},
      {"N", false},
      {"no", false},
      {"No", false},
      {"NO", false},
      {"off", false},
      {"Off", false},
      {"OFF", false},
  }};
  for (const auto& [word, v] : kWords) {
    if (word == text) {
      *value = v;
      return true;
    }
  }
  return false;
}

// Picks the tag in three steps: forced strings skip the text, unknown tags are kept unchecked, and
// a resolvable tag must agree with what the plain text resolves to. On failure, *out stays
// cleared.
MaybeError resolveScalar(std::string_view text, std::string_view tag, bool quoted,
                         ScalarValue* out) {
  *out = ScalarValue{};
  // A bare "!" tag asks for the text not to be resolved.
  if (tag == "!!str" || tag == "!" || (tag.empty() && quoted)) {
    out->tag = "!!str";
    return std::nullopt;
  }
  if (!tag.empty() && !resolvableTag(tag)) {
    out->tag = std::string(tag);
    return std::nullopt;
  }
  ScalarValue v = resolvePlain(text);
  // A written tag that disagrees fails: !!int on 1.5 gives "cannot decode !!float `1.5` as a
  // !!int". The one widening allowed is an integer under !!float, so !!float 3 becomes 3.0.
  if (!tag.empty() && v.tag != tag) {
    if (tag == "!!float" && v.tag == "!!int") {
      v.tag = "!!float";
      // Out-of-range integers only need to stay out of range.
      v.floating = v.range == ScalarValue::Range::kFits       ? static_cast<double>(v.integer)
                   : v.range == ScalarValue::Range::kAboveMax ? HUGE_VAL
                                                              : -HUGE_VAL;
      // Range is reset because the value now lives in floating, where an out-of-range integer is
      // already plus or minus infinity.
      v.range = ScalarValue::Range::kFits;
    } else {
      return Error("cannot decode " + v.tag + " `" + std::string(text) + "` as a " +
                   std::string(tag));
    }
  }
  *out = std::move(v);
  return std::nullopt;
}
