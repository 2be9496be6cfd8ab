/*
 * Loads a configuration by reading the main file and its modification time, decoding it strictly
 * over the defaults, optionally decoding each conf.d fragment beside it on top, and then
 * validating the merged result. A short SHA-256 covers the main file's bytes, then each fragment's
 * base name followed by its bytes, so renaming a fragment changes the hash too. Every failure,
 * including running out of memory, yields a result that carries only the error.
 */
#include "loader.h"

#include <nettle/sha2.h>

#include <new>
#include <vector>

#include "format.h"
#include "fragments.h"
#include "yaml_decode.h"

namespace {

// Returns everything after the last '/', or the whole path when there is none:
// "/etc/x/conf.d/10.yaml" gives "10.yaml".
std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

class Digest {
 public:
  Digest() { sha256_init(&ctx_); }
  void add(const std::string& bytes) {
    sha256_update(&ctx_, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
  }
  // The first 6 bytes of the digest as 12 lower-case hex digits.
  std::string shortHex() {
    uint8_t sum[SHA256_DIGEST_SIZE];
    // Nettle resets the context once it produces the digest, so call this once, after every add.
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

// Decodes every conf.d fragment beside path over cfg, in byte order of paths.
MaybeError applyFragments(FileSystem& fs, const std::string& path, Config* cfg, Digest* digest,
                          int64_t* count) {
  std::vector<std::string> fragments = findFragments(fs, path);
  for (const std::string& fragment : fragments) {
    std::string raw;
    if (MaybeError err = fs.readFile(fragment, kMaxConfigFileBytes, &raw)) return err;
    std::string name = baseName(fragment);
    // Only decode errors get the fragment's base name as a prefix; a read error already comes back
    // from readFile.
    if (MaybeError err = decodeStrict(raw, cfg)) return Error::wrap(name + ": ", std::move(*err));
    digest->add(name);
    digest->add(raw);
  }
  *count = static_cast<int64_t>(fragments.size());
  return std::nullopt;
}

LoadResult loadUnguarded(const std::string& path, bool withFragments, FileSystem& fs) {
  Config cfg = defaultConfig();
  std::string raw;
  if (MaybeError err = fs.readFile(path, kMaxConfigFileBytes, &raw)) return failed(std::move(*err));
  FileTime mtime;
  if (MaybeError err = fs.modTime(path, &mtime)) return failed(std::move(*err));
  if (MaybeError err = decodeStrict(raw, &cfg)) return failed(std::move(*err));
  Digest digest;
  digest.add(raw);
  int64_t fragments = 0;
  if (withFragments) {
    if (MaybeError err = applyFragments(fs, path, &cfg, &digest, &fragments)) {
      return failed(std::move(*err));
    }
  }
  // Validation runs on the merged result only, so fragments can complete a main file that would
  // fail on its own.
  if (MaybeError err = validate(cfg)) return failed(std::move(*err));
  LoadResult r;
  r.Config = std::move(cfg);
  r.SHA256 = digest.shortHex();
  r.Fragments = fragments;
  r.Mtime = mtime;
  return r;
}

}  // namespace

LoadResult load(const std::string& path, bool withFragments, FileSystem& fs) {
  // Inputs are bounded, so this only guards against a machine that is out of
  // memory already: a failed load, never a dead service.
  try {
    return loadUnguarded(path, withFragments, fs);
  } catch (const std::bad_alloc&) {
    return failed(Error("load " + path + ": out of memory"));
  }
}

LoadResult load(const std::string& path, bool withFragments) {
  return load(path, withFragments, realFileSystem());
}

LoadResult loadConfig(const std::string& path) { return load(path, true); }

LoadResult loadConfigFile(const std::string& path) { return load(path, false); }
