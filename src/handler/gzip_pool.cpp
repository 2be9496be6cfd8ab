/*
 * Compresses a whole body into one gzip member with zlib, keeping initialised deflate streams in a
 * mutex-guarded idle list so later calls can reuse them. compress takes a stream from that list,
 * or sets up a new one when the list is empty. It feeds the input in slices of at most UINT_MAX
 * bytes. On Z_STREAM_END it resets the stream and puts it back through give; a stream that fails
 * is ended and dropped instead. The lock guards only the list, so compression runs unlocked.
 */
#include "gzip_pool.h"

#include <climits>

namespace {
// 15 window bits plus 16 asks zlib for the gzip wrapper instead of zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemLevel = 8;
}  // namespace

GzipPool::~GzipPool() {
  for (auto& z : idle_) deflateEnd(z.get());
}

size_t GzipPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

std::unique_ptr<z_stream> GzipPool::take(MaybeError* err) {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      std::unique_ptr<z_stream> z = std::move(idle_.back());
      idle_.pop_back();
      return z;
    }
  }
  auto z = std::make_unique<z_stream>();
  int rc = deflateInit2(z.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    *err = Error("gzip: cannot set up a compressor");
    return nullptr;
  }
  return z;
}

void GzipPool::give(std::unique_ptr<z_stream> z) {
  // A stream that cannot be reset is ended and discarded rather than pooled, so every idle stream
  // is ready to start a fresh member.
  if (deflateReset(z.get()) != Z_OK) {
    deflateEnd(z.get());
    return;
  }
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(z));
}

MaybeError GzipPool::compress(std::string_view in, std::string* out) {
  MaybeError err;
  std::unique_ptr<z_stream> z = take(&err);
  if (!z) return err;
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  int rc = Z_OK;
  // avail_in is 32 bits: feed larger inputs in slices.
  while (rc == Z_OK) {
    if (z->avail_in == 0 && !in.empty()) {
      size_t n = std::min<size_t>(in.size(), UINT_MAX);
      z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z->avail_in = static_cast<uInt>(n);
      in.remove_prefix(n);
    }
    size_t had = out->size();
    size_t room = deflateBound(z.get(), z->avail_in) + 64;
    out->resize(had + room);
    z->next_out = reinterpret_cast<Bytef*>(out->data() + had);
    z->avail_out = static_cast<uInt>(room);
    // Z_FINISH is passed only once the last slice is loaded. An empty input finishes on the first
    // pass, and the loop repeats while deflate returns Z_OK.
    rc = deflate(z.get(), in.empty() ? Z_FINISH : Z_NO_FLUSH);
    // Shrinks back to what deflate actually wrote, so unused room never reaches the caller.
    out->resize(had + room - z->avail_out);
  }
  if (rc != Z_STREAM_END) {
    deflateEnd(z.get());
    return Error("gzip: compression failed");
  }
  give(std::move(z));
  return std::nullopt;
}
