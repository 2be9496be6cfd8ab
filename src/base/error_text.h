// Error texts cut to fit a log record.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The longest error text a log record carries: even with every byte escaped
// the line stays far inside the logger's backlog, so the record is written.
inline constexpr size_t kMaxLoggedErrorBytes = size_t{64} << 10;

// text itself when it has at most bound bytes. Otherwise the longest head
// that ends before one of its listed errors ("\n  line N: ...") and, with
// "\n  ... and N more errors" appended, has at most bound bytes; N counts the
// listed errors cut off plus those a tail of that same form already counted.
// A text with no such place to cut keeps its first bytes up to a character
// boundary, followed by "...".
std::string boundErrorText(std::string_view text, size_t bound);
