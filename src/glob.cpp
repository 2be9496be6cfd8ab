#include "glob.h"

#include <cstdint>
#include <optional>

namespace {

const char kBadPattern[] = "syntax error in pattern";

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

// One code point at s[0]; an invalid byte counts as one U+FFFD.
uint32_t decodeRune(std::string_view s, size_t* width) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(0);
  size_t n = c < 0x80 ? 1 : c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  uint32_t r = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
  if (n == 0 || n > s.size()) n = 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) {
      n = 0;
      break;
    }
    r = (r << 6) | (b(k) & 0x3F);
  }
  if (n == 0 || (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    *width = 1;
    return 0xFFFD;
  }
  *width = n;
  return r;
}

// One class member bound: a character or an escaped one. Fails on an
// unescaped "-" or "]", invalid UTF-8, or when nothing follows.
bool classChar(std::string_view* p, uint32_t* r) {
  if (p->empty() || p->front() == '-' || p->front() == ']') return false;
  if (p->front() == '\\') {
    p->remove_prefix(1);
    if (p->empty()) return false;
  }
  size_t w;
  *r = decodeRune(*p, &w);
  if (*r == 0xFFFD && w == 1 && static_cast<uint8_t>(p->front()) >= 0x80) return false;
  p->remove_prefix(w);
  return !p->empty();
}

// Parses the class after "[" and tests rune r against it; p ends after "]".
bool matchClass(std::string_view* p, uint32_t r, bool* matched) {
  bool negated = !p->empty() && p->front() == '^';
  if (negated) p->remove_prefix(1);
  bool hit = false;
  for (int ranges = 0;; ++ranges) {
    if (!p->empty() && p->front() == ']' && ranges > 0) {
      p->remove_prefix(1);
      break;
    }
    uint32_t lo, hi;
    if (!classChar(p, &lo)) return false;
    hi = lo;
    if (p->front() == '-') {
      p->remove_prefix(1);
      if (!classChar(p, &hi)) return false;
    }
    if (lo <= r && r <= hi) hit = true;
  }
  *matched = hit != negated;
  return true;
}

// Checks the pattern's syntax up to its end.
bool validPattern(std::string_view p) {
  while (!p.empty()) {
    char c = p.front();
    p.remove_prefix(1);
    if (c == '\\') {
      if (p.empty()) return false;
      p.remove_prefix(1);
    } else if (c == '[') {
      bool ignored;
      if (!matchClass(&p, 0, &ignored)) return false;
    }
  }
  return true;
}

// Matches a star-free piece at the start of name; returns the bytes consumed.
std::optional<size_t> matchOne(std::string_view* p, std::string_view name) {
  char c = p->front();
  if (c == '?' || c == '[') {
    if (name.empty() || name.front() == '/') return std::nullopt;
    size_t w;
    uint32_t r = decodeRune(name, &w);
    p->remove_prefix(1);
    if (c == '?') return w;
    bool matched = false;
    if (!matchClass(p, r, &matched) || !matched) return std::nullopt;
    return w;
  }
  if (c == '\\') p->remove_prefix(1);
  if (name.empty() || name.front() != p->front()) return std::nullopt;
  p->remove_prefix(1);
  return 1;
}

}  // namespace

MatchResult matchName(std::string_view pattern, std::string_view name) {
  if (!validPattern(pattern)) return MatchResult::kBadPattern;
  // Greedy stars with a single resume point: a later star supersedes an
  // earlier one, since "*" matches any run of non-separator bytes.
  std::string_view p = pattern, n = name;
  std::optional<std::string_view> starP, starN;
  for (;;) {
    if (!p.empty() && p.front() == '*') {
      while (!p.empty() && p.front() == '*') p.remove_prefix(1);
      starP = p;
      starN = n;
      continue;
    }
    if (p.empty() && n.empty()) return MatchResult::kMatch;
    if (!p.empty()) {
      std::string_view q = p;
      if (auto used = matchOne(&q, n)) {
        p = q;
        n.remove_prefix(*used);
        continue;
      }
    }
    if (!starP || starN->empty() || starN->front() == '/') return MatchResult::kNoMatch;
    size_t w;
    decodeRune(*starN, &w);
    starN->remove_prefix(w);
    p = *starP;
    n = *starN;
  }
}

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

namespace {

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// Splits a clean pattern at its last "/" into directory and element.
void splitLast(const std::string& pattern, std::string* dir, std::string* elem) {
  size_t slash = pattern.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *elem = pattern;
    return;
  }
  *dir = slash == 0 ? "/" : pattern.substr(0, slash);
  *elem = pattern.substr(slash + 1);
}

// Entries of dir whose names match elem, appended as joined paths.
void matchEntries(FileSystem& fs, const std::string& dir, const std::string& elem,
                  std::vector<std::string>* out) {
  std::vector<std::string> names;
  if (!fs.listDir(dir, &names)) return;
  for (const std::string& name : names) {
    if (matchName(elem, name) == MatchResult::kMatch) out->push_back(joinPath(dir, name));
  }
}

void expand(FileSystem& fs, const std::string& pattern, std::vector<std::string>* out) {
  std::string dir, elem;
  splitLast(pattern, &dir, &elem);
  if (!hasMeta(dir)) {
    // "." stays implicit so relative patterns give relative paths.
    if (dir == "." && pattern.find('/') == std::string::npos) {
      std::vector<std::string> local;
      matchEntries(fs, ".", elem, &local);
      for (std::string& p : local) out->push_back(p.substr(2));
      return;
    }
    matchEntries(fs, dir, elem, out);
    return;
  }
  std::vector<std::string> dirs;
  expand(fs, dir, &dirs);
  for (const std::string& d : dirs) matchEntries(fs, d, elem, out);
}

}  // namespace

MaybeError glob(FileSystem& fs, const std::string& pattern, std::vector<std::string>* matches) {
  if (!validPattern(pattern)) return Error(kBadPattern);
  expand(fs, pattern, matches);
  return std::nullopt;
}
