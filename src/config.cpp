/*
 * Loads the service configuration. The main file is read, its modification time taken, and its
 * YAML decoded strictly into the defaults. When asked, each conf.d fragment beside it is then
 * decoded into the same record, in sorted path order. The merged record is validated only at the
 * end, so a fragment can change whether a main-file value passes. A short SHA-256 digest covers
 * the main file's bytes, then each fragment's base name and bytes, and any failure returns a
 * LoadResult that holds only the error and default fields.
 */
#include "config.h"

#include <nettle/sha2.h>

#include <algorithm>
#include <vector>

#include "file_system.h"
#include "format.h"
#include "glob.h"
#include "yaml_decode.h"

Config defaultConfig() { return Config{}; }

MaybeError splitHostPort(std::string_view addr, std::string* host, std::string* port) {
  // An empty address reports the bare reason; any other address is named before the reason.
  auto fail = [&](const char* reason) {
    if (addr.empty()) return Error(reason);
    return Error("address " + std::string(addr) + ": " + reason);
  };
  // The last colon starts the port, so "[::1]:80" yields port "80", and an empty port, as in
  // "host:", passes.
  size_t last = addr.rfind(':');
  if (last == std::string_view::npos) return fail("missing port in address");
  size_t hostStart, hostEnd;  // host = addr[hostStart, hostEnd)
  size_t scanFrom;            // where stray brackets are looked for
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    // The closing bracket must sit right before that colon: "[::1]x:80" lacks a port, while
    // "[a]::80" has too many colons.
    if (close + 1 != last) {
      if (addr[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hostStart = 1;
    hostEnd = close;
    scanFrom = 1;
  } else {
    hostStart = 0;
    hostEnd = last;
    // A host without brackets may hold no colon, so "::1:80" fails.
    if (addr.substr(0, last).find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    scanFrom = 0;
  }
  if (addr.find('[', scanFrom) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  // Any "]" past the host's own closing bracket is stray; without brackets the whole address is
  // searched.
  size_t closeFrom = addr.front() == '[' ? hostEnd + 1 : 0;
  if (addr.find(']', closeFrom) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  if (host != nullptr) *host = addr.substr(hostStart, hostEnd - hostStart);
  if (port != nullptr) *port = addr.substr(last + 1);
  return std::nullopt;
}

// Checks run in order: interval, log level, address. MarchInterval 0 is the one reported even when
// LogLevel is also wrong.
MaybeError validate(const Config& c) {
  const Config::Section& v = c.Vaskory;
  if (v.MarchInterval < 1 || v.MarchInterval > 3600) {
    return Error("march_interval " + std::to_string(v.MarchInterval) + " outside 1..3600");
  }
  if (v.LogLevel != "debug" && v.LogLevel != "info" && v.LogLevel != "warn" &&
      v.LogLevel != "error") {
    return Error("log_level " + quote(v.LogLevel) + " not one of debug|info|warn|error");
  }
  if (MaybeError err = splitHostPort(v.ListenAddr, nullptr, nullptr)) {
    return Error::wrap("listen_addr: ", std::move(*err));
  }
  return std::nullopt;
}

namespace {

// The directory part of a path: everything before its last "/".
std::string dirPart(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare file name looks for its conf.d in the current directory.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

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
    sha256_digest(&ctx_, sizeof sum, sum);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Six bytes, high nibble first, give the 12 digits.
    for (int i = 0; i < 6; ++i) {
      out.push_back(kHex[sum[i] >> 4]);
      out.push_back(kHex[sum[i] & 0xF]);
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
  std::string pattern = cleanPath(dirPart(path) + "/conf.d/*.yml");
  std::vector<std::string> fragments;
  if (MaybeError err = glob(fs, pattern, &fragments)) return err;
  // Byte order of the paths fixes the decode order, so later fragments are decoded over earlier
  // ones.
  std::sort(fragments.begin(), fragments.end());
  for (const std::string& fragment : fragments) {
    std::string raw;
    if (MaybeError err = fs.readFile(fragment, &raw)) return err;
    if (MaybeError err = decodeStrict(raw, cfg)) {
      return Error::wrap(baseName(fragment) + ": ", std::move(*err));
    }
    // The name goes in with the bytes, so renaming a fragment changes the digest.
    digest->add(baseName(fragment));
    digest->add(raw);
  }
  *count = static_cast<int64_t>(fragments.size());
  return std::nullopt;
}

}  // namespace

LoadResult load(const std::string& path, bool withFragments, FileSystem& fs) {
  Config cfg = defaultConfig();
  std::string raw;
  if (MaybeError err = fs.readFile(path, &raw)) return failed(std::move(*err));
  FileTime mtime;
  if (MaybeError err = fs.modTime(path, &mtime)) return failed(std::move(*err));
  // A main file that fails to decode stops here, before any fragment is read.
  if (MaybeError err = decodeStrict(raw, &cfg)) return failed(std::move(*err));
  Digest digest;
  digest.add(raw);
  int64_t fragments = 0;
  if (withFragments) {
    if (MaybeError err = applyFragments(fs, path, &cfg, &digest, &fragments)) {
      return failed(std::move(*err));
    }
  }
  if (MaybeError err = validate(cfg)) return failed(std::move(*err));
  LoadResult r;
  r.Config = std::move(cfg);
  r.SHA256 = digest.shortHex();
  r.Fragments = fragments;
  r.Mtime = mtime;
  return r;
}

LoadResult load(const std::string& path, bool withFragments) {
  return load(path, withFragments, realFileSystem());
}

LoadResult loadConfig(const std::string& path) { return load(path, true); }

LoadResult loadConfigFile(const std::string& path) { return load(path, false); }
