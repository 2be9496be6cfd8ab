// Percent-decoding of the path and the query of a request target.
#pragma once

#include <string>
#include <string_view>

// Decodes in into *out: each "%XX" (hex digits of either case) becomes its
// byte, and "+" a space when plusAsSpace (a query's convention; in a path "+"
// is itself). False on a "%" not followed by two hex digits.
bool percentDecode(std::string_view in, bool plusAsSpace, std::string* out);
