// Small formatters shared across units.
#pragma once

#include <string>
#include <string_view>

// Double-quoted text with backslash escapes, the way %q prints it: printable
// text (non-ASCII included) stays, control characters and invalid UTF-8
// bytes become escapes.
std::string quote(std::string_view s);

// The system's reason for an error number, in lower case as error messages
// show it ("no such file or directory").
std::string errnoText(int err);
