// Shell-style patterns over the file system, as the loader uses them to find
// conf.d fragments: "*", "?", "[...]" classes (negated with "^", ranges with
// "-") and backslash escapes. Leading dots get no special treatment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "file_system.h"

enum class MatchResult { kMatch, kNoMatch, kBadPattern };

// Matches one path element (a name without "/") against a pattern element.
MatchResult matchName(std::string_view pattern, std::string_view name);

// Lexical clean-up of a slash-separated path: repeated separators, "."
// elements and resolvable ".." elements go; "" becomes ".".
std::string cleanPath(std::string_view path);

// Every existing path matching pattern, in no particular order. Directories
// that are missing or cannot be listed contribute nothing; the only error is
// "syntax error in pattern".
MaybeError glob(FileSystem& fs, const std::string& pattern, std::vector<std::string>* matches);
