// One reusable zlib compressor, reset between members.
#include "gzip.h"

#include <algorithm>
#include <climits>

namespace {
// 15 window bits plus 16 asks zlib for the gzip wrapper instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
}  // namespace

Gzip::~Gzip() { end(); }

void Gzip::end() {
  if (live_) deflateEnd(&z_);
  live_ = false;
}

// Reset at the start rather than after a call, so a call that an exception
// cut short leaves nothing behind for the next.
MaybeError Gzip::begin() {
  if (live_ && deflateReset(&z_) == Z_OK) return std::nullopt;
  end();
  z_ = z_stream{};
  if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("gzip: cannot set up a compressor");
  }
  live_ = true;
  return std::nullopt;
}

MaybeError Gzip::compress(std::string_view in, std::string* out) {
  if (MaybeError err = begin()) return err;
  // deflateReset leaves the input alone: an earlier call's may still be here.
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z_.avail_in = 0;
  int rc = Z_OK;
  // avail_in is 32 bits: feed larger inputs in slices.
  while (rc == Z_OK) {
    if (z_.avail_in == 0 && !in.empty()) {
      size_t n = std::min<size_t>(in.size(), UINT_MAX);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z_.avail_in = static_cast<uInt>(n);
      in.remove_prefix(n);
    }
    size_t had = out->size();
    size_t room = deflateBound(&z_, z_.avail_in) + 64;
    out->resize(had + room);
    z_.next_out = reinterpret_cast<Bytef*>(out->data() + had);
    z_.avail_out = static_cast<uInt>(room);
    rc = deflate(&z_, in.empty() ? Z_FINISH : Z_NO_FLUSH);
    out->resize(had + room - z_.avail_out);
  }
  if (rc != Z_STREAM_END) {
    end();
    return Error("gzip: compression failed");
  }
  return std::nullopt;
}
