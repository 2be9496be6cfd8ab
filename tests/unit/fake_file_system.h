// A file system in memory for the tests of whatever reads through the FileSystem seam.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "file_system.h"

// Files and directories by path; links replace a path, and everything under
// it, by another one, as a symbolic link would when the path is opened.
// Failures are staged by path, after links are followed.
class FakeFileSystem : public FileSystem {
 public:
  std::map<std::string, std::string> files, readErrors, statErrors, links;
  std::map<std::string, std::vector<std::string>> dirs;
  std::map<std::string, int64_t> sizes;      // a directory's size; 0 when not given
  FileTime mtime{0, 42};                     // of every file and directory
  std::optional<int64_t> fsType = 0;         // of every path; none: statfs fails
  std::function<void(int reads)> afterRead;  // to change things between reads
  int reads = 0;
  std::map<std::string, int> readsOf;  // reads by path as asked, before links
  std::vector<std::string> listed;     // every path listDir was asked for, in order

  std::string follow(const std::string& path) const {
    for (const auto& [from, to] : links) {
      if (path == from || path.starts_with(from + "/")) {
        return follow(to + path.substr(from.size()));
      }
    }
    return path;
  }

  MaybeError readFileAs(const std::string& path, const std::string& shown, size_t limit,
                        std::string* out) override {
    MaybeError err = read(follow(path), shown, limit, out);
    ++reads;
    ++readsOf[path];
    if (afterRead) afterRead(reads);
    return err;
  }

  MaybeError statusAs(const std::string& path, const std::string& shown, FileStatus* out) override {
    std::string real = follow(path);
    if (auto it = statErrors.find(real); it != statErrors.end()) return Error(it->second);
    if (auto it = files.find(real); it != files.end()) {
      *out = FileStatus{mtime, false, static_cast<int64_t>(it->second.size())};
      return std::nullopt;
    }
    if (dirs.contains(real)) {
      auto size = sizes.find(real);
      *out = FileStatus{mtime, true, size == sizes.end() ? 0 : size->second};
      return std::nullopt;
    }
    return Error("stat " + shown + ": no such file or directory");
  }

  bool fileSystemType(const std::string& path, int64_t* type) override {
    if (!fsType || !realPathExists(follow(path))) return false;
    *type = *fsType;
    return true;
  }

  bool listDir(const std::string& path, std::vector<std::string>* names) override {
    listed.push_back(path);
    auto it = dirs.find(follow(path));
    if (it == dirs.end()) return false;
    *names = it->second;
    return true;
  }

  bool realPath(const std::string& path, std::string* out) override {
    std::string real = follow(path);
    if (!realPathExists(real)) return false;
    *out = real;
    return true;
  }

  // Removes a path and everything under it; the parent's listing keeps the name.
  void remove(const std::string& path) {
    std::erase_if(files, [&](const auto& f) { return under(f.first, path); });
    std::erase_if(dirs, [&](const auto& d) { return under(d.first, path); });
  }

 private:
  static bool under(const std::string& p, const std::string& top) {
    return p == top || p.starts_with(top + "/");
  }
  bool realPathExists(const std::string& real) const {
    return files.contains(real) || dirs.contains(real);
  }
  MaybeError read(const std::string& path, const std::string& shown, size_t limit,
                  std::string* out) {
    if (auto it = readErrors.find(path); it != readErrors.end()) return Error(it->second);
    auto it = files.find(path);
    if (it == files.end()) return Error("open " + shown + ": no such file or directory");
    if (it->second.size() > limit) return fileTooLarge(shown, limit);
    *out = it->second;
    return std::nullopt;
  }
};
