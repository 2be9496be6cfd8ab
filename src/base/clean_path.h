// Lexical clean-up of slash-separated paths, for files and URLs alike.
#pragma once

#include <string>
#include <string_view>

// The shortest equivalent of a path by its text alone: repeated separators,
// "." elements and resolvable ".." elements go ("/.." is "/", a relative
// path keeps the ".." it cannot resolve), a trailing "/" goes, "" becomes ".".
// No file system is asked, so a ".." after a symbolic link may differ from
// what the kernel would resolve.
std::string cleanPath(std::string_view path);
