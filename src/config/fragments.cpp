#include "fragments.h"

#include <algorithm>

namespace {

// Everything before the last "/": "." without one, "/" for the root.
std::string dirPart(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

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
