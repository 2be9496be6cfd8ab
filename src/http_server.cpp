// <utility> first: Asio's awaitable uses std::exchange without including it.
#include <utility>

#include "http_server.h"

#include <malloc.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
// Under sanitizers GCC warns inside these headers: a false "may be used
// uninitialized" in Beast's parser, and Asio's fences that TSan cannot model.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <vector>

#include "format.h"
#include "log.h"
#include "router.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using beast::error_code;

namespace {

// A request body left unread is skipped up to this size before the next
// request; a longer one ends the connection after the response.
constexpr uint64_t kMaxSkippedBody = 256 * 1024;
// How long a closing connection drains what the client still sends, so the
// close does not reset the response away.
constexpr std::chrono::seconds kLinger{1};
// A header is read into a buffer of this size first, doubled as needed, and
// at most this much is read at a time.
constexpr size_t kFirstRead = 4096;
constexpr size_t kReadChunk = 64 * 1024;
// Once the buffered header bytes of all connections have reached kTrimPeak,
// free heap memory goes back to the system after they fall to kTrimFloor,
// as a check every kTrimInterval finds.
constexpr size_t kTrimPeak = size_t{8} << 20;
constexpr size_t kTrimFloor = size_t{1} << 20;
constexpr std::chrono::seconds kTrimInterval{1};

// The request-header bytes that the connections of one server hold in their
// read buffers. Shares grow only within the limit and never wait for room.
// Used only by the server's one thread, so it needs no lock.
class HeaderBudget {
 public:
  explicit HeaderBudget(size_t limit) : limit_(limit) {}
  HeaderBudget(const HeaderBudget&) = delete;
  HeaderBudget& operator=(const HeaderBudget&) = delete;

  // Moves a share from `from` to `to` bytes; false, changing nothing, when
  // the growth does not fit.
  bool change(size_t from, size_t to) {
    if (to > from) {
      if (to - from > limit_ - used_) return false;
      used_ += to - from;
      peak_ = std::max(peak_, used_);
    } else {
      used_ -= from - to;
    }
    return true;
  }

  // Whether the total has fallen back after a large peak since the last
  // time this said so.
  bool fellAfterPeak() {
    if (peak_ < kTrimPeak || used_ > kTrimFloor) return false;
    peak_ = used_;
    return true;
  }

 private:
  const size_t limit_;
  size_t used_ = 0;
  size_t peak_ = 0;  // the highest total since it last fell back
};

// One connection's share of the budget; it goes back with the connection.
class BudgetShare {
 public:
  explicit BudgetShare(HeaderBudget& budget) : budget_(budget) {}
  ~BudgetShare() { resize(0); }
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;

  bool resize(size_t bytes) {
    if (!budget_.change(bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
  }

 private:
  HeaderBudget& budget_;
  size_t bytes_ = 0;
};

// A request parser that keeps the header itself: no limit per field beyond
// the header limit, and the body is counted and dropped.
class RequestReader : public http::basic_parser<true> {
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

std::string httpDate() {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// The answer to a request whose framing cannot be trusted or is not
// implemented, if it is one; acting on it could take its body for the next
// request. A Transfer-Encoding must end in a single "chunked", which is the
// only coding implemented, and it cannot frame an HTTP/1.0 request or share
// one with a Content-Length. An HTTP/1.1 request names its one Host.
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

bool wantsClose(const HttpResponse& res) {
  for (const auto& [k, v] : res.headers) {
    if (equalsIgnoreCase(k, "Connection") && equalsIgnoreCase(v, "close")) return true;
  }
  return false;
}

// How one response goes on the wire.
struct Framing {
  bool http11 = true;
  bool head = false;      // headers only
  bool keepAlive = true;  // in: what the request allows; out: what happens
};

// Status line and headers; decides the body framing and updates keepAlive.
std::string responseHead(const HttpResponse& res, Framing* f, bool* chunked) {
  *chunked = false;
  if (wantsClose(res)) f->keepAlive = false;
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " +
                     std::string(http::obsolete_reason(http::int_to_status(res.status))) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (equalsIgnoreCase(k, "Connection")) continue;
    head += k + ": " + v + "\r\n";
  }
  if (res.body.size() <= kMaxLengthedBody) {
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  } else if (f->head) {
    // No body follows a HEAD answer whatever its length: no framing needed.
  } else if (f->http11) {
    head += "Transfer-Encoding: chunked\r\n";
    *chunked = true;
  } else {
    f->keepAlive = false;  // the body ends with the connection
  }
  head += "Date: " + httpDate() + "\r\n";
  if (f->http11 && !f->keepAlive) head += "Connection: close\r\n";
  if (!f->http11 && f->keepAlive) head += "Connection: keep-alive\r\n";
  head += "\r\n";
  return head;
}

class Session {
 public:
  Session(tcp::socket socket, HttpHandler& handler, HeaderBudget& budget)
      : share_(budget), stream_(std::move(socket)), handler_(handler) {}

  awaitable<void> run() {
    bool first = true;
    for (;;) {
      if (!first && buffer_.size() == 0) {
        // Idle without a limit, and without holding the read buffer.
        buffer_ = beast::flat_buffer();
        error_code ec;
        co_await stream_.socket().async_wait(tcp::socket::wait_read,
                                             asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
      }
      first = false;
      if (!co_await serveOne()) co_return;
    }
  }

 private:
  enum class HeaderRead { kDone, kTooLarge, kOverBudget, kMalformed, kGone };

  // One request and its response; false when the connection is done.
  awaitable<bool> serveOne() {
    RequestReader reader;
    reader.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    // Not boost::none: this Beast compares a length with an empty limit as
    // exceeding it.
    reader.body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kHeaderTimeout);
    HeaderRead got = co_await readHeader(reader);
    stream_.expires_never();
    if (got != HeaderRead::kDone) {
      buffer_ = beast::flat_buffer();
      share_.resize(0);
      // A timeout, a close or a reset gets no answer.
      if (got == HeaderRead::kMalformed) {
        co_await respondAndClose(badRequest());
      } else if (got != HeaderRead::kGone) {
        co_await respondAndClose(closingAnswer(431, "431 Request Header Fields Too Large"));
      }
      co_return false;
    }
    settleBuffer();
    if (auto refusal = framingRefusal(reader.req, reader.version)) {
      co_await respondAndClose(*refusal);
      co_return false;
    }
    error_code ec;
    Framing f;
    f.http11 = reader.version >= 11;
    f.head = reader.req.method == "HEAD";
    f.keepAlive = reader.keep_alive() && bodySkippable(reader);
    HttpResponse res = handler_.serve(reader.req);
    if (!co_await write(res, &f)) co_return false;
    if (!f.keepAlive) {
      co_await lingeringClose();
      co_return false;
    }
    if (!reader.is_done()) {
      reader.body_limit(kMaxSkippedBody);
      co_await http::async_read(stream_, buffer_, reader,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        co_await lingeringClose();
        co_return false;
      }
    }
    co_return true;
  }

  // Reads a request header into `reader`. The buffer grows only by what the
  // budget grants, and holds at most kMaxHeaderBytes; the parser consumes
  // complete lines as they come.
  awaitable<HeaderRead> readHeader(RequestReader& reader) {
    if (!share_.resize(buffer_.capacity())) co_return HeaderRead::kOverBudget;
    size_t consumed = 0;
    for (;;) {
      if (buffer_.size() > 0) {
        error_code ec;
        size_t used = reader.put(buffer_.data(), ec);
        buffer_.consume(used);
        consumed += used;
        if (!ec) co_return consumed > kMaxHeaderBytes ? HeaderRead::kTooLarge : HeaderRead::kDone;
        if (ec == http::error::header_limit) co_return HeaderRead::kTooLarge;
        if (ec != http::error::need_more) co_return HeaderRead::kMalformed;
        // Still incomplete: the header is longer than all that came so far.
        if (consumed + buffer_.size() >= kMaxHeaderBytes) co_return HeaderRead::kTooLarge;
      }
      if (buffer_.size() == buffer_.capacity() && !growBuffer()) co_return HeaderRead::kOverBudget;
      size_t room = std::min(buffer_.capacity() - buffer_.size(), kReadChunk);
      error_code ec;
      size_t n = co_await stream_.async_read_some(buffer_.prepare(room),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return HeaderRead::kGone;
      buffer_.commit(n);
    }
  }

  // Doubles the full read buffer, up to kMaxHeaderBytes, once the budget
  // grants the new capacity.
  bool growBuffer() {
    size_t capacity = buffer_.capacity();
    size_t want = capacity < kFirstRead ? kFirstRead : std::min(2 * capacity, kMaxHeaderBytes);
    if (want <= capacity || !share_.resize(want)) return false;
    // The limit makes the buffer allocate exactly `want`, not twice its size.
    buffer_.max_size(want);
    buffer_.reserve(want);
    return true;
  }

  // After a header, the buffer keeps only the bytes that follow it, in no
  // more room than they need, and the budget gets its share back.
  void settleBuffer() {
    if (buffer_.capacity() > kFirstRead) buffer_.shrink_to_fit();
    buffer_.max_size(std::numeric_limits<size_t>::max());
    share_.resize(0);
  }

  // Whether the unread body can be skipped to reach the next request. A
  // client that waits for "100 Continue" may never send it.
  static bool bodySkippable(const RequestReader& reader) {
    if (reader.is_done()) return true;
    for (std::string_view v : reader.req.values("Expect")) {
      if (equalsIgnoreCase(v, "100-continue")) return false;
    }
    auto length = reader.content_length();
    return !length || *length <= kMaxSkippedBody;
  }

  awaitable<bool> write(const HttpResponse& res, Framing* f) {
    bool chunked = false;
    std::string head = responseHead(res, f, &chunked);
    std::vector<asio::const_buffer> out{asio::buffer(head)};
    std::string chunkHead;
    if (!f->head && !res.body.empty()) {
      if (chunked) {
        char hex[32];
        int len = snprintf(hex, sizeof hex, "%zx\r\n", res.body.size());
        chunkHead.assign(hex, static_cast<size_t>(len));
        out.push_back(asio::buffer(chunkHead));
      }
      out.push_back(asio::buffer(res.body));
    }
    static constexpr std::string_view kLastChunk = "\r\n0\r\n\r\n";
    if (chunked && !f->head) out.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
    error_code ec;
    co_await asio::async_write(stream_, out, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  awaitable<void> respondAndClose(HttpResponse res) {
    Framing f;
    f.keepAlive = false;
    if (co_await write(res, &f)) co_await lingeringClose();
  }

  // Ends the response with a half-close, then drains briefly so unread
  // request bytes do not make the kernel reset the connection before the
  // client has read the answer.
  awaitable<void> lingeringClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    stream_.expires_after(kLinger);
    std::array<char, 4096> sink;
    while (!ec) {
      co_await stream_.async_read_some(asio::buffer(sink),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  // First, so it is given back after the buffer is freed.
  BudgetShare share_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  HttpHandler& handler_;
};

// The buffers freed after a large peak stay resident in the allocator's
// arenas until handed back to the system; a check now and then does that,
// never more than once per kTrimInterval.
awaitable<void> trimAfterPeaks(HeaderBudget& budget) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(kTrimInterval);
    error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (budget.fellAfterPeak()) malloc_trim(0);
  }
}

std::string acceptErrorText(const tcp::acceptor& acceptor, const error_code& ec) {
  error_code ignored;
  tcp::endpoint local = acceptor.local_endpoint(ignored);
  std::string addr = local.address().to_string();
  if (local.address().is_v6()) addr = "[" + addr + "]";
  std::string why =
      ec.category() == asio::error::get_system_category() ? errnoText(ec.value()) : ec.message();
  return "accept tcp " + addr + ":" + std::to_string(local.port()) + ": accept4: " + why;
}

awaitable<MaybeError> acceptLoop(tcp::acceptor& acceptor, HttpHandler& handler,
                                 HeaderBudget& budget) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds wait{0};
  for (;;) {
    error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(executor, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!isTemporaryAcceptError(ec.value()) ||
          ec.category() != asio::error::get_system_category()) {
        co_return Error(acceptErrorText(acceptor, ec));
      }
      wait = nextAcceptWait(wait);
      processLogger().log(kInfo,
                          "http: Accept error: " + acceptErrorText(acceptor, ec) +
                              "; retrying in " + formatWait(wait),
                          {});
      backoff.expires_after(wait);
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    wait = std::chrono::milliseconds{0};
    // Responses go out as soon as they are written, not after the client's
    // delayed acknowledgement of what went before.
    error_code optionEc;
    socket.set_option(tcp::no_delay(true), optionEc);
    error_code peerEc;
    tcp::endpoint peer = socket.remote_endpoint(peerEc);
    auto session = std::make_shared<Session>(std::move(socket), handler, budget);
    asio::co_spawn(
        executor, [session]() { return session->run(); },
        [peer](std::exception_ptr e) {
          if (!e) return;
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            processLogger().log(kInfo,
                                "http: panic serving " + peer.address().to_string() + ":" +
                                    std::to_string(peer.port()) + ": " + ex.what(),
                                {});
          } catch (...) {
            processLogger().log(kInfo, "http: panic serving a connection", {});
          }
        });
  }
}

}  // namespace

bool isTemporaryAcceptError(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    // Network errors that Linux hands over from the pending connection.
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds{5};
  return std::min(previous * 2, milliseconds{1000});
}

std::string formatWait(std::chrono::milliseconds wait) {
  if (wait.count() % 1000 == 0 && wait.count() != 0) {
    return std::to_string(wait.count() / 1000) + "s";
  }
  return std::to_string(wait.count()) + "ms";
}

HttpServer::HttpServer(HttpHandler& handler, size_t headerBudget)
    : handler_(handler), headerBudget_(headerBudget) {}

HttpServer::~HttpServer() = default;

MaybeError HttpServer::serve(int listeningFd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listeningFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error("http: listening socket: " + errnoText(errno));
  }
  // Before the io_context: the sessions it still holds end with it.
  HeaderBudget budget(headerBudget_);
  // One thread serves every connection: a scrape costs a gather of well
  // under a millisecond, and handing requests between threads cost more
  // (several context switches per request) than it gained.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listeningFd, ec);
  if (ec) return Error("http: listening socket: " + ec.message());

  asio::co_spawn(io, trimAfterPeaks(budget), [](std::exception_ptr e) {
    if (e) processLogger().log(kInfo, "http: memory trimming stopped", {});
  });
  MaybeError result = Error("http: server stopped");
  auto loop = acceptLoop(acceptor, handler_, budget);
  asio::co_spawn(io, std::move(loop), [&](std::exception_ptr e, MaybeError err) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        err = Error(std::string("http: accept loop failed: ") + ex.what());
      }
    }
    result = std::move(err);
    io.stop();
  });
  io.run();
  return result;
}
