// The session: one connection's requests read, answered and written in one
// coroutine, kept alive between them (idle on the idle list, without a read
// buffer), with the header deadline, the response budget, the framing on the
// wire, the lingering close, and out-of-memory containment: a failed
// allocation, or new work while memory is short, ends this connection only.
#include "session.h"

#include <unistd.h>

#include <array>
// Under sanitizers GCC warns inside these headers: a false "may be used
// uninitialized" in Beast's parser, and the fences of the Asio it brings,
// which TSan cannot model.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wtsan"
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "format.h"
#include "log.h"
#include "memory_reserve.h"
#include "request_reader.h"

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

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

using WireResponse = http::response<http::string_body>;

// The handler's response with the framing the server adds, which updates
// keepAlive: a length for a short body, chunks for a long one where HTTP/1.1
// allows, else the end of the connection ends the body. A HEAD answer gets no
// framing for a long body, since none follows.
WireResponse onTheWire(HttpResponse&& res, std::string_view date, Framing* f) {
  if (wantsClose(res)) f->keepAlive = false;
  WireResponse out;
  out.version(11);
  out.result(static_cast<unsigned>(res.status));
  for (const auto& [k, v] : res.headers) {
    if (!equalsIgnoreCase(k, "Connection")) out.insert(k, v);
  }
  if (res.body.size() <= kMaxLengthedBody) {
    out.content_length(res.body.size());
  } else if (f->http11 && !f->head) {
    out.chunked(true);
  } else if (!f->head) {
    f->keepAlive = false;
  }
  out.set(http::field::date, beast::string_view(date.data(), date.size()));
  if (f->http11 && !f->keepAlive) out.set(http::field::connection, "close");
  if (!f->http11 && f->keepAlive) out.set(http::field::connection, "keep-alive");
  out.body() = std::move(res.body);
  return out;
}

// The answer to a request that ended its reading early, if it gets one: a
// timeout, a close or a reset gets none.
std::optional<HttpResponse> readRefusal(std::optional<RequestReader::State> got) {
  using State = RequestReader::State;
  if (!got) return std::nullopt;
  switch (*got) {
    case State::kMalformed:
      return badRequest();
    case State::kTooLarge:
    case State::kOverBudget:
      return closingAnswer(431, "431 Request Header Fields Too Large");
    default:
      return std::nullopt;
  }
}

// Whether memory is short: the reserve gave pieces away and cannot take them
// back yet. Asio allocates where a failure cannot be passed on: each
// operation a coroutine awaits is allocated while it suspends, and a handler
// destroyed unrun posts its coroutine's unwinding from a destructor. The
// reserve pays for those; so while it is short the server takes on no new
// work (a connection, a request, a read, an answer) that would spend it, and
// what is under way unwinds on what is left.
bool memoryShort() noexcept { return !memory_reserve::replenish(); }

class Session final : public std::enable_shared_from_this<Session>,
                      public IdleConnections::Connection {
 public:
  Session(tcp::socket socket, ServerShared& shared)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        in_(shared.headers),
        shared_(shared) {}

  // A failed allocation, or work begun while memory is short, ends this
  // connection only. The requests are served in this one coroutine, not in
  // one it awaits: each frame is held for as long as the connection is idle.
  awaitable<void> run() {
    try {
      for (bool first = true;; first = false) {
        if (!first && !in_.buffered()) {
          // Idle without a limit, and without holding the read buffer; closed
          // only when its descriptor is needed for a new connection.
          in_.release();
          error_code ec;
          {
            IdleConnections::Mark idle(shared_.idle, *this);
            co_await socket_.async_wait(tcp::socket::wait_read,
                                        asio::redirect_error(asio::use_awaitable, ec));
          }
          if (ec) break;
        }
        if (!co_await serveOne()) break;
      }
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;
    }
    expiresNever();
    if (outOfMemory_) shared_.oom.note();
  }

 private:
  using State = RequestReader::State;

  bool requestBegun() noexcept override {
    error_code ec;
    return socket_.available(ec) > 0 && !ec;
  }
  void closeIdle() noexcept override {
    error_code ec;
    socket_.close(ec);
  }

  // True when memory is short, and the connection then ends as one out of
  // memory: it begins no new work.
  bool shedding() noexcept {
    if (memoryShort()) outOfMemory_ = true;
    return outOfMemory_;
  }

  // A deadline that passes closes the socket, which ends the read waiting on
  // it, as Beast's timed stream does; that stream holds three timers and a
  // block of its own for every connection, idle ones included. The wait
  // holds the session until it ends, and a wait that ended after the
  // deadline was moved closes nothing.
  void expiresAfter(std::chrono::steady_clock::duration timeout) {
    deadline_.expires_after(timeout);
    deadline_.async_wait([self = shared_from_this(), tick = ++deadlineTick_](error_code ec) {
      if (ec || tick != self->deadlineTick_) return;
      self->socket_.close(ec);
    });
  }
  void expiresNever() {
    ++deadlineTick_;
    deadline_.cancel();
  }

  // One request and its response; false when the connection is done. The
  // header and the body it skips arrive within one deadline; the body is
  // skipped before the answer, so a body that cannot be framed is refused.
  awaitable<bool> serveOne() {
    if (shedding()) co_return false;
    expiresAfter(shared_.limits.headerTimeout);
    std::optional<State> got = co_await readPart();
    if (got != State::kHeader) co_return co_await refuse(got);
    if (auto refusal = framingRefusal(in_.request(), in_.version())) {
      expiresNever();
      co_await respondAndClose(*refusal);
      co_return false;
    }
    Framing f;
    f.http11 = in_.version() >= 11;
    f.head = in_.request().method == "HEAD";
    f.keepAlive = in_.keepAlive() && in_.bodySkippable();
    if (in_.bodySkippable()) {
      got = co_await readPart();
      if (got == State::kBodyTooLong) {
        f.keepAlive = false;
      } else if (got != State::kBodyDone) {
        co_return co_await refuse(got);
      }
    }
    expiresNever();
    if (!co_await answer(&f)) co_return false;
    if (!f.keepAlive) {
      co_await lingeringClose();
      co_return false;
    }
    in_.next();
    co_return true;
  }

  // Reads until the request reader has more than a need for bytes to say;
  // none when the connection ends, the deadline passes or memory runs short
  // first.
  awaitable<std::optional<State>> readPart() {
    for (;;) {
      if (shedding()) co_return std::nullopt;
      State state = in_.advance();
      if (state != State::kNeedMore) co_return state;
      size_t size = 0;
      char* room = in_.room(&size);
      error_code ec;
      size_t n = co_await socket_.async_read_some(asio::buffer(room, size),
                                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::nullopt;
      in_.commit(n);
    }
  }

  awaitable<bool> refuse(std::optional<State> got) {
    expiresNever();
    in_.release();
    if (auto res = readRefusal(got)) co_await respondAndClose(*res);
    co_return false;
  }

  // The handler's response, held within the response budget until written.
  awaitable<bool> answer(Framing* f) {
    if (shedding()) co_return false;
    HttpResponse res = shared_.handler.serve(in_.request());
    BudgetShare held(shared_.responses);
    if (res.body.size() > kMaxLengthedBody && !held.resize(res.body.size())) {
      res = closingAnswer(503, "503 Service Unavailable");
    }
    co_return co_await write(std::move(res), f);
  }

  // Beast frames the response; what it yields goes to the socket as one flat
  // list of buffers (the rest on the next round if there are more). Beast's
  // own write walks its nested buffer views again inside every partial write,
  // which cost more than the rest of a scrape's writing.
  awaitable<bool> write(HttpResponse res, Framing* f) {
    WireResponse out = onTheWire(std::move(res), shared_.date.now(), f);
    http::response_serializer<http::string_body> sr(out);
    sr.split(f->head);
    error_code ec;
    while (!(f->head ? sr.is_header_done() : sr.is_done())) {
      std::array<asio::const_buffer, 32> part;
      size_t count = 0;
      size_t bytes = 0;
      sr.next(ec, [&](error_code&, const auto& buffers) {
        for (asio::const_buffer b : beast::buffers_range_ref(buffers)) {
          if (count == part.size()) break;
          part[count++] = b;
          bytes += b.size();
        }
      });
      if (ec) co_return false;
      co_await asio::async_write(socket_, std::span(part.data(), count),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
      sr.consume(bytes);
    }
    co_return true;
  }

  awaitable<void> respondAndClose(HttpResponse res) {
    Framing f;
    f.keepAlive = false;
    if (co_await write(std::move(res), &f)) co_await lingeringClose();
  }

  // Ends the response with a half-close, then drains briefly so unread
  // request bytes do not make the kernel reset the connection before the
  // client has read the answer.
  awaitable<void> lingeringClose() {
    in_.release();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    expiresAfter(shared_.limits.linger);
    // What is drained is thrown away: a page takes it in few reads and
    // keeps the coroutine frame small.
    std::array<char, 4096> sink;
    while (!ec) {
      co_await socket_.async_read_some(asio::buffer(sink),
                                       asio::redirect_error(asio::use_awaitable, ec));
    }
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  uint32_t deadlineTick_ = 0;
  RequestReader in_;
  ServerShared& shared_;
  bool outOfMemory_ = false;
};

// Logs what ended a connection's coroutine other than a failed allocation,
// which the session itself reports. Never throws: it runs on the event loop.
void reportPanic(LogSink& log, std::exception_ptr e, const tcp::endpoint& peer) noexcept {
  if (!e) return;
  try {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log.log(kInfo,
              "http: panic serving " + peer.address().to_string() + ":" +
                  std::to_string(peer.port()) + ": " + ex.what(),
              {});
    }
  } catch (...) {
  }
}

// Owns an accepted descriptor until a socket takes it over.
class AcceptedFd {
 public:
  explicit AcceptedFd(int fd) : fd_(fd) {}
  ~AcceptedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  AcceptedFd(const AcceptedFd&) = delete;
  AcceptedFd& operator=(const AcceptedFd&) = delete;
  void release() { fd_ = -1; }

 private:
  int fd_;
};

}  // namespace

SessionStart startSession(int fd, const tcp& protocol, const asio::any_io_executor& executor,
                          ServerShared& shared, error_code* ec) {
  AcceptedFd owned(fd);
  if (memoryShort()) return SessionStart::kOutOfMemory;
  try {
    tcp::socket socket(executor);
    socket.assign(protocol, fd, *ec);
    if (*ec) return SessionStart::kFailed;
    owned.release();
    // Responses go out as soon as they are written, not after the client's
    // delayed acknowledgement of what went before.
    error_code optionEc;
    socket.set_option(tcp::no_delay(true), optionEc);
    error_code peerEc;
    tcp::endpoint peer = socket.remote_endpoint(peerEc);
    auto session = std::make_shared<Session>(std::move(socket), shared);
    asio::co_spawn(
        executor, [session]() { return session->run(); },
        [&log = shared.log, peer](std::exception_ptr e) { reportPanic(log, e, peer); });
    return SessionStart::kStarted;
  } catch (const std::bad_alloc&) {
    return SessionStart::kOutOfMemory;
  }
}
