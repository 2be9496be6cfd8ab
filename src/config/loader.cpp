// Loading the main file and its fragments into one validated record.
#include "loader.h"

#include <nettle/sha2.h>

#include <new>
#include <string>
#include <vector>

#include "format.h"
#include "fragments.h"
#include "yaml_decode.h"

namespace {

class Digest {
 public:
  Digest() { sha256_init(&ctx_); }
  void add(const std::string& bytes) {
    sha256_update(&ctx_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  // The first 6 bytes of the digest as 12 lower-case hex digits.
  std::string shortHex() {
    uint8_t sum[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx_, sizeof sum, sum);
    std::string out;
    for (int i = 0; i < 6; ++i) {
      out.push_back(hexDigit(sum[i] >> 4));
      out.push_back(hexDigit(sum[i]));
    }
    return out;
  }

 private:
  sha256_ctx ctx_;
};

LoadResult failed(Error err) {
  LoadResult r;
  r.Err = std::move(err);
  return r;
}

// A volume that swaps versions by renaming one symbolic link (every file is a
// link through "..data" into a timestamped directory) changes under a load
// that follows the links one file at a time. So a load reads through resolved
// paths, which stay put, and a pass counts only if the paths still resolve,
// and conf.d still lists, the same way after it.
constexpr int kLoadAttempts = 5;

// Where one pass reads: real paths, or the paths as found where they do not
// resolve (the read then fails as the operator would expect).
struct Sighting {
  std::string main;
  std::string confDir;
  std::vector<std::string> names;      // fragment names in load order
  std::vector<std::string> fragments;  // one per name
  bool operator==(const Sighting&) const = default;
};

std::string resolved(FileSystem& fs, const std::string& path) {
  std::string real;
  return fs.realPath(path, &real) ? real : path;
}

Sighting look(FileSystem& fs, const std::string& path, bool withFragments) {
  Sighting s;
  s.main = resolved(fs, path);
  if (!withFragments) return s;
  s.confDir = resolved(fs, fragmentDir(path));
  s.names = fragmentNames(fs, s.confDir);
  for (const std::string& name : s.names) {
    s.fragments.push_back(resolved(fs, s.confDir + "/" + name));
  }
  return s;
}

// Decodes the sighted fragments over cfg in load order. Errors name each
// fragment by the path beside the configured main file.
MaybeError applyFragments(FileSystem& fs, const std::string& path, const Sighting& at, Config* cfg,
                          Digest* digest) {
  std::string dir = fragmentDir(path);
  for (size_t i = 0; i < at.names.size(); ++i) {
    const std::string& name = at.names[i];
    std::string raw;
    if (MaybeError err =
            fs.readFileAs(at.fragments[i], dir + "/" + name, kMaxConfigFileBytes, &raw)) {
      return err;
    }
    if (MaybeError err = decodeStrict(raw, cfg)) return Error::wrap(name + ": ", std::move(*err));
    digest->add(name);
    digest->add(raw);
  }
  return std::nullopt;
}

LoadResult loadPass(FileSystem& fs, const std::string& path, bool withFragments,
                    const Sighting& at) {
  Config cfg = defaultConfig();
  std::string raw;
  if (MaybeError err = fs.readFileAs(at.main, path, kMaxConfigFileBytes, &raw)) {
    return failed(std::move(*err));
  }
  FileTime mtime;
  if (MaybeError err = fs.modTimeAs(at.main, path, &mtime)) return failed(std::move(*err));
  if (MaybeError err = decodeStrict(raw, &cfg)) return failed(std::move(*err));
  Digest digest;
  digest.add(raw);
  if (withFragments) {
    if (MaybeError err = applyFragments(fs, path, at, &cfg, &digest)) {
      return failed(std::move(*err));
    }
  }
  if (MaybeError err = validate(cfg)) return failed(std::move(*err));
  LoadResult r;
  r.Config = std::move(cfg);
  r.SHA256 = digest.shortHex();
  r.Fragments = static_cast<int64_t>(at.names.size());
  r.Mtime = mtime;
  return r;
}

// A pass whose paths moved while it read mixed versions, or failed on a
// directory that went away: its outcome, failure or not, is dropped.
LoadResult loadSettled(const std::string& path, bool withFragments, FileSystem& fs) {
  Sighting before = look(fs, path, withFragments);
  for (int attempt = 1;; ++attempt) {
    LoadResult r = loadPass(fs, path, withFragments, before);
    Sighting after = look(fs, path, withFragments);
    if (after == before) return r;
    if (attempt == kLoadAttempts) {
      return failed(Error("load " + path + ": the files kept changing while being read (" +
                          std::to_string(kLoadAttempts) + " attempts)"));
    }
    before = std::move(after);
  }
}

}  // namespace

LoadResult load(const std::string& path, bool withFragments, FileSystem& fs) {
  // Inputs are bounded, so this only guards against a machine that is out of
  // memory already: a failed load, never a dead service. The message is made
  // first, while memory allows: made in the handler, it could fail too.
  std::string outOfMemory = "load " + path + ": out of memory";
  try {
    return loadSettled(path, withFragments, fs);
  } catch (const std::bad_alloc&) {
    return failed(Error(std::move(outOfMemory)));
  }
}

LoadResult load(const std::string& path, bool withFragments) {
  return load(path, withFragments, realFileSystem());
}

LoadResult loadConfig(const std::string& path) { return load(path, true); }

LoadResult loadConfigFile(const std::string& path) { return load(path, false); }
