// Which files are fragments: the "*.yml" entries of the conf.d beside the main file.
#include "fragments.h"

#include <algorithm>

#include "clean_path.h"

namespace {

// Everything before the last "/": "." without one, "/" for the root.
std::string dirPart(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string fragmentDir(const std::string& mainPath) {
  return cleanPath(dirPart(mainPath) + "/conf.d");
}

bool isFragmentName(std::string_view name) { return name.ends_with(".yml"); }

std::vector<std::string> fragmentNames(FileSystem& fs, const std::string& dir) {
  std::vector<std::string> names;
  if (!fs.listDir(dir, &names)) return {};
  std::erase_if(names, [](const std::string& name) { return !isFragmentName(name); });
  std::sort(names.begin(), names.end());
  return names;
}
