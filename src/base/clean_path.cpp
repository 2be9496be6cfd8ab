// Lexical clean-up of slash-separated paths, for files and URLs alike.
#include "clean_path.h"

#include <vector>

#include "text.h"

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view part : split(path, '/')) {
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
  std::string out;
  // Never longer than the path: one allocation at most, and room for the
  // trailing "/" a URL path keeps (canonicalPath).
  out.reserve(path.size());
  if (rooted) out += '/';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}
