// The metrics endpoint's HTTP/1.x server: accept loop and connections on Asio.
// <utility> first: Asio's awaitable uses std::exchange without including it.
#include <utility>

#include "http_server.h"

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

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
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "format.h"
#include "log.h"
#include "memory_reserve.h"
#include "memory_trim.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;
using beast::error_code;

namespace {

constexpr std::chrono::seconds kHousekeepingInterval{1};
// Records of bursts (out-of-memory closes, idle connections closed for
// descriptors) are written at most once per this interval.
constexpr std::chrono::seconds kReportInterval{1};

// Lets a report write at most one record per kReportInterval.
class LogThrottle {
 public:
  bool due(std::chrono::steady_clock::time_point now) const {
    return !logged_ || now - last_ >= kReportInterval;
  }
  void logged(std::chrono::steady_clock::time_point now) {
    last_ = now;
    logged_ = true;
  }

 private:
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
};

// Connections closed because memory ran out, logged at most once per
// kReportInterval with how many there were since the last record.
class OomReport {
 public:
  explicit OomReport(LogSink& log) : log_(log) {}
  void note() noexcept {
    ++closed_;
    report();
  }
  // Called now and then, so that the end of a burst is logged too.
  void flush() noexcept {
    if (closed_ > 0) report();
  }

 private:
  void report() noexcept {
    auto now = std::chrono::steady_clock::now();
    if (!throttle_.due(now)) return;
    try {
      log_.log(kError, "http: out of memory; connection closed", {{"connections", closed_}});
    } catch (...) {
      return;  // the next event tries again
    }
    closed_ = 0;
    throttle_.logged(now);
  }

  LogSink& log_;
  int64_t closed_ = 0;
  LogThrottle throttle_;
};

// Idle connections closed to make room for an accept, logged like the
// accept's retry lines but at most once per kReportInterval, with how many
// there were since the last record: a client that keeps opening connections
// would otherwise write a line for each.
class EvictionReport {
 public:
  explicit EvictionReport(LogSink& log) : log_(log) {}
  // `acceptor` must outlive the report's last flush; `ec` is the failed
  // accept's error, which the record gives as the retry line does.
  void note(const tcp::acceptor& acceptor, const error_code& ec) noexcept {
    ++closed_;
    acceptor_ = &acceptor;
    error_ = ec;
    report();
  }
  void flush() noexcept {
    if (closed_ > 0) report();
  }

 private:
  void report() noexcept;

  LogSink& log_;
  int64_t closed_ = 0;
  const tcp::acceptor* acceptor_ = nullptr;
  error_code error_;
  LogThrottle throttle_;
};

// Kept-alive connections waiting for their next request, the one idle the
// longest first: when descriptors run out, that one is closed to let a new
// connection in. Each change costs O(1).
class IdleConnections {
 public:
  // A connection counts as idle while its Mark lives. The mark stays in
  // place (it lives in the connection's coroutine frame) and unlinks itself
  // however the wait ends, the frame's destruction included.
  class Mark {
   public:
    Mark(IdleConnections& list, tcp::socket& socket) : list_(list), socket_(socket) {
      list_.pushBack(this);
    }
    ~Mark() { list_.unlink(this); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    friend class IdleConnections;
    IdleConnections& list_;
    tcp::socket& socket_;
    Mark* prev_ = nullptr;
    Mark* next_ = nullptr;
    bool linked_ = false;
  };

  bool empty() const noexcept { return head_ == nullptr; }

  // Closes the connection idle the longest, which frees its descriptor at
  // once and ends its wait; false when no connection is idle.
  bool closeOldest() noexcept {
    while (Mark* oldest = head_) {
      unlink(oldest);
      error_code ec;
      // Its next request has begun to arrive, though its wait has not yet
      // returned: no longer idle, and closing it would lose that request.
      if (oldest->socket_.available(ec) > 0 && !ec) continue;
      oldest->socket_.close(ec);
      return true;
    }
    return false;
  }

 private:
  void pushBack(Mark* m) noexcept {
    m->prev_ = tail_;
    m->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = m;
    tail_ = m;
    m->linked_ = true;
  }
  void unlink(Mark* m) noexcept {
    if (!m->linked_) return;
    (m->prev_ ? m->prev_->next_ : head_) = m->next_;
    (m->next_ ? m->next_->prev_ : tail_) = m->prev_;
    m->prev_ = m->next_ = nullptr;
    m->linked_ = false;
  }

  Mark* head_ = nullptr;
  Mark* tail_ = nullptr;
};

// The Date header's text, formatted once per second rather than per response.
class HttpDate {
 public:
  std::string_view now() {
    time_t t = time(nullptr);
    if (t != second_ || size_ == 0) {
      struct tm tm;
      gmtime_r(&t, &tm);
      size_ = strftime(text_.data(), text_.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
      second_ = t;
    }
    return {text_.data(), size_};
  }

 private:
  time_t second_ = 0;
  size_t size_ = 0;
  std::array<char, 64> text_{};
};

// What the connections of one server share. Used by its one thread only.
struct Shared {
  Shared(HttpHandler& h, LogSink& log, const ServerLimits& l)
      : handler(h),
        log(log),
        limits(l),
        headers(l.headerBudget),
        responses(l.responseBudget),
        oom(log),
        evictions(log) {}

  HttpHandler& handler;
  LogSink& log;
  const ServerLimits limits;
  ByteBudget headers;
  ByteBudget responses;
  OomReport oom;
  IdleConnections idle;
  EvictionReport evictions;
  HttpDate date;
};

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

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Shared& shared)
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
            IdleConnections::Mark idle(shared_.idle, socket_);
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
  Shared& shared_;
  bool outOfMemory_ = false;
};

// Once a second: memory freed after a flood goes back to the system, and the
// last of a burst of out-of-memory closes is logged.
awaitable<void> housekeeping(Shared& shared) {
  MemoryTrimmer trimmer({&shared.headers, &shared.responses});
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      timer.expires_after(kHousekeepingInterval);
      error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    } catch (const std::bad_alloc&) {
      // The wait is tried again; a check a little early is harmless.
    }
    trimmer.check();
    // Pieces of the reserve given away in a shortage come back once memory
    // allows, ready for the next.
    memory_reserve::replenish();
    shared.oom.flush();
    shared.evictions.flush();
  }
}

// Accept failures that the server waits out instead of giving up.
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

bool isOutOfDescriptors(const error_code& ec) {
  return ec.category() == asio::error::get_system_category() &&
         (ec.value() == EMFILE || ec.value() == ENFILE);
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

void EvictionReport::report() noexcept {
  auto now = std::chrono::steady_clock::now();
  if (!throttle_.due(now)) return;
  try {
    log_.log(kInfo,
             "http: Accept error: " + acceptErrorText(*acceptor_, error_) + "; closed " +
                 std::to_string(closed_) +
                 (closed_ == 1 ? " idle connection" : " idle connections"),
             {});
  } catch (...) {
    return;  // the next event tries again
  }
  closed_ = 0;
  throttle_.logged(now);
}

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

// What became of an accepted connection.
enum class Start { kStarted, kOutOfMemory, kFailed };

// Serves the accepted descriptor `fd` in a session of its own, or closes it:
// while memory is short, when there is no memory for the session, and when
// the event loop refuses it (*ec, as Asio's accept would have reported).
Start startSession(int fd, const tcp& protocol, const asio::any_io_executor& executor,
                   Shared& shared, error_code* ec) {
  AcceptedFd owned(fd);
  if (memoryShort()) return Start::kOutOfMemory;
  try {
    tcp::socket socket(executor);
    socket.assign(protocol, fd, *ec);
    if (*ec) return Start::kFailed;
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
    return Start::kStarted;
  } catch (const std::bad_alloc&) {
    return Start::kOutOfMemory;
  }
}

struct Accepted {
  int fd = -1;
  int err = 0;
};

// One connection from the listener's queue, without waiting: its descriptor,
// or the errno of the failure; through the descriptor reserve, if any, so
// that it never takes the room held back for the service's own files. Asio's
// own accept registers the new socket with the event loop inside the
// operation's completion, where a failed allocation ends the process;
// startSession registers it instead.
Accepted acceptNow(tcp::acceptor& acceptor, DescriptorReserve* descriptors) {
  const int listener = acceptor.native_handle();
  const int flags = SOCK_CLOEXEC | SOCK_NONBLOCK;
  for (;;) {
    int fd = descriptors != nullptr ? descriptors->accept(listener, flags)
                                    : ::accept4(listener, nullptr, nullptr, flags);
    if (fd >= 0) return {fd, 0};
    if (errno != EINTR) return {-1, errno};
  }
}

// Failures after which the listener is waited on, as Asio's accept does: no
// connection is queued, or the one queued went away before it was taken.
bool noneToAccept(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EPROTO;
}

// accept fails for want of a descriptor before it looks for a connection, so
// an idle connection is closed only for one that is there and still cannot be
// accepted: a call without a connection known to wait waits for one, the next
// closes the connection idle the longest. Its descriptor is free at once, so
// after either the accept is tried again without a wait.
awaitable<void> makeRoom(tcp::acceptor& acceptor, Shared& shared, const error_code& failed,
                         bool* connectionWaiting) {
  if (!*connectionWaiting) {
    error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                 asio::redirect_error(asio::use_awaitable, ec));
    *connectionWaiting = true;
    co_return;
  }
  *connectionWaiting = false;
  if (shared.idle.closeOldest()) shared.evictions.note(acceptor, failed);
}

// The record of a failed accept that is tried again; lost when there is no
// memory for it, which ends nothing.
void logRetry(LogSink& log, const tcp::acceptor& acceptor, const error_code& ec,
              std::chrono::milliseconds wait) {
  try {
    log.log(kInfo,
            "http: Accept error: " + acceptErrorText(acceptor, ec) + "; retrying in " +
                durationText(wait),
            {});
  } catch (const std::bad_alloc&) {
  }
}

awaitable<MaybeError> acceptLoop(tcp::acceptor& acceptor, DescriptorReserve* descriptors,
                                 Shared& shared) {
  auto executor = co_await asio::this_coro::executor;
  error_code ignored;
  const tcp protocol = acceptor.local_endpoint(ignored).protocol();
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds wait{0};
  // Whether the listener was seen with a connection to accept since the last
  // accept failed for want of descriptors.
  bool connectionWaiting = false;
  for (;;) {
    error_code ec;
    bool outOfMemory = false;
    Accepted got = acceptNow(acceptor, descriptors);
    if (got.fd >= 0) {
      Start started = startSession(got.fd, protocol, executor, shared, &ec);
      if (started == Start::kStarted) {
        wait = std::chrono::milliseconds{0};
        connectionWaiting = false;
        // The sessions and timers ready meanwhile run before the next
        // accept, as they would between Asio's accepts: a long queue of
        // connections holds nothing else up.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      outOfMemory = started == Start::kOutOfMemory;
    } else if (noneToAccept(got.err)) {
      connectionWaiting = false;
      co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                   asio::redirect_error(asio::use_awaitable, ec));
      continue;
    } else {
      ec = error_code(got.err, asio::error::get_system_category());
    }
    if (outOfMemory) {
      shared.oom.note();
    } else if (isOutOfDescriptors(ec) && !shared.idle.empty()) {
      try {
        co_await makeRoom(acceptor, shared, ec, &connectionWaiting);
        continue;
      } catch (const std::bad_alloc&) {
        // Nothing was closed: the accept is retried after the back-off.
      }
    } else if (!isTemporaryAcceptError(ec.value()) ||
               ec.category() != asio::error::get_system_category()) {
      co_return Error(acceptErrorText(acceptor, ec));
    }
    wait = nextAcceptWait(wait);
    if (!outOfMemory) logRetry(shared.log, acceptor, ec, wait);
    backoff.expires_after(wait);
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace

std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds{5};
  return std::min(previous * 2, milliseconds{1000});
}

struct HttpServer::Loop {
  Loop(HttpHandler& handler, LogSink& log, const ServerLimits& limits)
      : shared(handler, log, limits), io(1), acceptor(io) {}

  // Before the io_context: the sessions it still holds end with it.
  Shared shared;
  // One thread serves every connection: a scrape costs a gather of well
  // under a millisecond, and handing requests between threads cost more
  // (several context switches per request) than it gained.
  asio::io_context io;
  tcp::acceptor acceptor;
};

HttpServer::HttpServer(HttpHandler& handler, LogSink& log, ServerLimits limits,
                       DescriptorReserve* descriptors)
    : handler_(handler), log_(log), limits_(limits), descriptors_(descriptors) {}

HttpServer::~HttpServer() = default;

MaybeError HttpServer::open(int listeningFd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(listeningFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Error("http: listening socket: " + errnoText(errno));
  }
  try {
    // The acceptor brings up the reactor: its epoll, event and timer
    // descriptors are taken here.
    loop_ = std::make_unique<Loop>(handler_, log_, limits_);
  } catch (const boost::system::system_error& e) {
    return Error(std::string("http: event loop: ") + errnoText(e.code().value()));
  } catch (const std::bad_alloc&) {
    return Error("http: event loop: out of memory");
  }
  error_code ec;
  loop_->acceptor.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), listeningFd, ec);
  // The accept loop takes connections without waiting and waits itself.
  if (!ec) loop_->acceptor.non_blocking(true, ec);
  if (ec) return Error("http: listening socket: " + ec.message());
  return std::nullopt;
}

MaybeError HttpServer::serve() {
  if (!loop_) return Error("http: server not open");
  asio::io_context& io = loop_->io;
  MaybeError result = Error("http: server stopped");
  try {
    asio::co_spawn(io, housekeeping(loop_->shared), [this](std::exception_ptr e) noexcept {
      if (!e) return;
      try {
        log_.log(kInfo, "http: housekeeping stopped", {});
      } catch (...) {
      }
    });
    asio::co_spawn(io, acceptLoop(loop_->acceptor, descriptors_, loop_->shared),
                   [&](std::exception_ptr e, MaybeError err) {
                     if (e) err = Error("http: accept loop failed");
                     result = std::move(err);
                     io.stop();
                   });
  } catch (const std::bad_alloc&) {
    return Error("http: out of memory starting to serve");
  }
  // A failed allocation that escapes a handler leaves the loop ready to run
  // on; only the end of the accept loop stops it.
  while (!io.stopped()) {
    try {
      io.run();
    } catch (const std::bad_alloc&) {
      loop_->shared.oom.note();
    }
  }
  return result;
}
