// Reading requests off one connection's bytes.
#include "request_reader.h"

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
using beast::error_code;

namespace {

// A header is read into a buffer of this size first, doubled as needed, and
// at most this much is read at a time.
constexpr size_t kFirstRead = 4096;
constexpr size_t kReadChunk = size_t{64} * 1024;
// No unfinished chunked body ends in fewer bytes than "0\r\n\r\n". This
// Beast asserts, in a build with assertions, that it is never handed fewer
// once the last chunk has begun: the process would abort.
constexpr size_t kShortestChunkedEnd = 5;

// Whether bytes that the parser could not finish in a chunked body hold the
// last chunk and the start of a trailer section, rather than one endless
// chunk-size line. The CRLF that ends a chunk's data may come first.
bool holdsTrailer(std::string_view unparsed) {
  if (unparsed.starts_with("\r\n")) unparsed.remove_prefix(2);
  size_t zeros = unparsed.find_first_not_of('0');
  if (zeros == 0 || zeros == std::string_view::npos) return false;
  return unparsed.find("\r\n") != std::string_view::npos;
}

}  // namespace

// Keeps the header itself (no limit per field beyond the header limit; the
// stock parser stores lengths in 16 bits) and drops the body as it comes.
class RequestParser : public http::basic_parser<true> {
 public:
  HttpRequest req;
  int version = 0;

 private:
  static std::string str(beast::string_view s) { return std::string(s.data(), s.size()); }

  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int v,
                       error_code&) override {
    req.method = str(method);
    req.target = str(target);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     error_code&) override {
    req.headers.emplace_back(str(name), str(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// Read buffers take their memory straight from malloc: a large one that
// cannot be had fails at once, and does not spend the reserve that small
// allocations need to clean up after a shortage.
template <class T>
struct PlainAllocator {
  using value_type = T;
  PlainAllocator() = default;
  template <class U>
  explicit PlainAllocator(const PlainAllocator<U>&) {}
  T* allocate(size_t n) {
    void* p = std::malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { std::free(p); }
  friend bool operator==(const PlainAllocator&, const PlainAllocator&) { return true; }
};

struct RequestReader::Buffer {
  beast::basic_flat_buffer<PlainAllocator<char>> bytes;
};

RequestReader::RequestReader(ByteBudget& budget, ReadLimits limits)
    : limits_(limits), share_(budget) {
  next();
}

RequestReader::~RequestReader() = default;

// The parser and the buffer are made when the next request is read, not
// before: a kept-alive connection waits for it holding neither.
void RequestReader::next() {
  parser_.reset();
  phase_ = Phase::kHeader;
  shared_ = false;
  consumed_ = 0;
}

void RequestReader::startParser() {
  parser_ = std::make_unique<RequestParser>();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(limits_.header, std::numeric_limits<std::uint32_t>::max())));
  // Not boost::none: this Beast compares a length with an empty limit as
  // exceeding it. The body's own limit is set once it is to be skipped.
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
}

RequestReader::State RequestReader::advance() {
  if (!buffer_) buffer_ = std::make_unique<Buffer>();
  if (!parser_) startParser();
  // The buffer's capacity counts against the budget while a part of the
  // request is being read, not while the connection waits between parts.
  if (!shared_) {
    if (!share_.resize(buffer_->bytes.capacity())) return State::kOverBudget;
    shared_ = true;
  }
  switch (phase_) {
    case Phase::kHeader:
      return advanceHeader();
    case Phase::kBody:
      return advanceBody();
    case Phase::kDone:
      break;
  }
  return State::kBodyDone;
}

// The parser consumes complete header lines as they come; the header's size
// is what it consumed.
RequestReader::State RequestReader::advanceHeader() {
  auto& b = buffer_->bytes;
  if (b.size() > 0) {
    error_code ec;
    size_t used = parser_->put(b.data(), ec);
    b.consume(used);
    consumed_ += used;
    if (!ec) {
      if (consumed_ > limits_.header) return State::kTooLarge;
      settle();
      phase_ = Phase::kBody;
      parser_->body_limit(limits_.skippedBody);
      return State::kHeader;
    }
    if (ec == http::error::header_limit) return State::kTooLarge;
    if (ec != http::error::need_more) return State::kMalformed;
    // Still incomplete: the header is longer than all that came so far.
    if (consumed_ + b.size() >= limits_.header) return State::kTooLarge;
  }
  return needRoom();
}

// Body bytes are dropped as they are parsed; what stays buffered is at most
// one unfinished chunk-size line or the trailer section, bounded like a header.
RequestReader::State RequestReader::advanceBody() {
  auto& b = buffer_->bytes;
  while (!parser_->is_done() && b.size() > 0) {
    if (parser_->chunked() && b.size() < kShortestChunkedEnd) break;
    error_code ec;
    size_t used = parser_->put(b.data(), ec);
    b.consume(used);
    if (ec == http::error::need_more) break;
    if (ec == http::error::body_limit) return State::kBodyTooLong;
    if (ec) return State::kMalformed;
    if (used == 0) break;
  }
  if (parser_->is_done()) {
    settle();
    phase_ = Phase::kDone;
    return State::kBodyDone;
  }
  if (b.size() >= limits_.header) {
    auto data = b.data();
    std::string_view unparsed(static_cast<const char*>(data.data()), data.size());
    return holdsTrailer(unparsed) ? State::kTooLarge : State::kMalformed;
  }
  return needRoom();
}

RequestReader::State RequestReader::needRoom() {
  auto& b = buffer_->bytes;
  if (b.size() == b.capacity() && !grow()) return State::kOverBudget;
  return State::kNeedMore;
}

// Doubles the full read buffer, up to the header limit, once the budget
// grants the new capacity.
bool RequestReader::grow() {
  auto& b = buffer_->bytes;
  size_t capacity = b.capacity();
  size_t want = capacity < kFirstRead ? std::min(kFirstRead, limits_.header)
                                      : std::min(2 * capacity, limits_.header);
  if (want <= capacity || !share_.resize(want)) return false;
  // The limit makes the buffer allocate exactly `want`, not twice its size.
  b.max_size(want);
  b.reserve(want);
  return true;
}

// After a part of the request, the buffer keeps only the bytes that follow
// it, in no more room than they need, and the budget gets its share back.
void RequestReader::settle() {
  auto& b = buffer_->bytes;
  if (b.capacity() > kFirstRead) b.shrink_to_fit();
  b.max_size(std::numeric_limits<size_t>::max());
  share_.release();
  shared_ = false;
}

char* RequestReader::room(size_t* size) {
  auto& b = buffer_->bytes;
  *size = std::min(b.capacity() - b.size(), kReadChunk);
  return static_cast<char*>(b.prepare(*size).data());
}

void RequestReader::commit(size_t n) { buffer_->bytes.commit(n); }

const HttpRequest& RequestReader::request() const { return parser_->req; }

int RequestReader::version() const { return parser_->version; }

bool RequestReader::keepAlive() const { return parser_->keep_alive(); }

bool RequestReader::bodySkippable() const {
  if (parser_->is_done()) return true;
  for (std::string_view v : parser_->req.values("Expect")) {
    if (equalsIgnoreCase(v, "100-continue")) return false;
  }
  auto length = parser_->content_length();
  return !length || *length <= limits_.skippedBody;
}

bool RequestReader::buffered() const { return buffer_ && buffer_->bytes.size() > 0; }

void RequestReader::release() {
  buffer_.reset();
  share_.release();
  shared_ = false;
}

// A Transfer-Encoding must end in a single "chunked", which is the only
// coding implemented, and it cannot frame an HTTP/1.0 request or share one
// with a Content-Length. An HTTP/1.1 request names its one Host.
std::optional<HttpResponse> framingRefusal(const HttpRequest& req, int version) {
  size_t hosts = req.values("Host").size();
  if (hosts > 1 || (version >= 11 && hosts == 0)) return badRequest();
  if (!req.first("Transfer-Encoding")) return std::nullopt;
  if (version < 11 || req.first("Content-Length")) return badRequest();
  std::vector<std::string_view> codings = req.elements("Transfer-Encoding");
  auto isChunked = [](std::string_view coding) { return equalsIgnoreCase(coding, "chunked"); };
  auto chunked = std::count_if(codings.begin(), codings.end(), isChunked);
  if (codings.empty() || chunked > 1 || (chunked == 1 && !isChunked(codings.back()))) {
    return badRequest();
  }
  if (chunked == 0 || codings.size() > 1) return closingAnswer(501, "501 Not Implemented");
  return std::nullopt;
}
