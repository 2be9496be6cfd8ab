// Small formatters shared across units.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Length of the valid UTF-8 sequence at s[i] (ASCII included), with its
// code point in *rune; 0 when none starts there (truncated, overlong,
// surrogate or beyond U+10FFFF).
size_t decodeUtf8(std::string_view s, size_t i, uint32_t* rune);

bool validUtf8(std::string_view s);

// The hexadecimal digit for the low four bits of v, lower case unless upper.
inline char hexDigit(unsigned v, bool upper = false) {
  return "0123456789abcdef0123456789ABCDEF"[(v & 0xF) | (upper ? 16 : 0)];
}

// Double-quoted text with backslash escapes, the way %q prints it: printable
// text (non-ASCII included) stays, control characters and invalid UTF-8
// bytes become escapes.
std::string quote(std::string_view s);

// The system's reason for an error number, in lower case as error messages
// show it ("no such file or directory").
std::string errnoText(int err);

// A duration as the records write it: whole seconds as "10s", anything else
// in milliseconds ("250ms", "1500ms").
std::string durationText(std::chrono::milliseconds d);
