// gzip compression (RFC 1952) at zlib's default level, with the compressors
// reused between calls instead of set up afresh for every response.
#pragma once

#include <zlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

// Thread-safe: each call takes a compressor from the pool for its duration.
class GzipPool {
 public:
  GzipPool() = default;
  GzipPool(const GzipPool&) = delete;
  GzipPool& operator=(const GzipPool&) = delete;
  ~GzipPool();

  // Appends `in` as one complete gzip member to `out`.
  MaybeError compress(std::string_view in, std::string* out);

  // Compressors currently idle in the pool.
  size_t idle() const;

 private:
  std::unique_ptr<z_stream> take(MaybeError* err);
  void give(std::unique_ptr<z_stream> z);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<z_stream>> idle_;
};
