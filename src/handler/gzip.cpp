// One libdeflate compressor, made once and reused for every member.
#include "gzip.h"

#include <libdeflate.h>

namespace {
// libdeflate at level 1: the body is whole in memory, so a whole-buffer
// compressor does the work without a streaming one's state to set up or
// reset. Per call on a 3,549-byte exposition of the metric set:
//   level                         1      4      6
//   zlib, reset per call
//     instructions (callgrind)  289k   373k   396k
//     CPU, 2 cores at load 10    20     27     29 us
//     gzip member               1116   1076   1069 B
//   libdeflate
//     instructions (callgrind)  143k   216k   248k
//     CPU, 2 cores at load 10    13     19     21 us
//     gzip member               1074   1066   1054 B
// Its level 1 writes 5 bytes more than zlib's default level 6 (the old
// choice) at 36% of the instructions; its level 6 saves 20 bytes of a
// scrape for 1.7 times the work. bench/scrape_bench.cpp's BM_Compress
// measures them again.
constexpr int kLevel = 1;
}  // namespace

Gzip::~Gzip() { libdeflate_free_compressor(compressor_); }

MaybeError Gzip::compress(std::string_view in, std::string* out) {
  if (compressor_ == nullptr) compressor_ = libdeflate_alloc_compressor(kLevel);
  if (compressor_ == nullptr) return Error("gzip: cannot set up a compressor");
  size_t had = out->size();
  size_t room = libdeflate_gzip_compress_bound(compressor_, in.size());
  out->resize(had + room);
  size_t n = libdeflate_gzip_compress(compressor_, in.data(), in.size(), out->data() + had, room);
  out->resize(had + n);
  // The bound is enough for any input, so this is a fault of the library.
  if (n == 0) return Error("gzip: compression failed");
  return std::nullopt;
}
