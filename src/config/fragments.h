// Discovery of the drop-in fragments: the "*.yml" entries of the conf.d
// directory beside the main file. The directory is always that literal
// directory; only entry names are matched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "file_system.h"

// The conf.d directory beside the main file, cleaned: "conf.d" for a main
// file given without a directory, "/conf.d" for one in the root.
std::string fragmentDir(const std::string& mainPath);

// Whether an entry name matches "*.yml": any bytes, then ".yml", exactly and
// case-sensitively; a leading dot is nothing special.
bool isFragmentName(std::string_view name);

// The names of the fragments in dir, in ascending byte order (which is the
// order of their paths). A missing, unlistable or non-directory dir has none;
// every matching entry counts, whatever its type.
std::vector<std::string> fragmentNames(FileSystem& fs, const std::string& dir);
