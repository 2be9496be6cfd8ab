// The server itself: the event loop on one thread, the listener and the
// housekeeping it runs, and the accept back-off's arithmetic. The accept
// loop is the listener's (listener.h), each connection a session's
// (session.h), what they share in ServerShared (server_shared.h).
#include "http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <string>

#include "format.h"
#include "listener.h"
#include "log.h"
#include "memory_reserve.h"
#include "memory_trim.h"
#include "server_asio.h"
#include "server_shared.h"

namespace {

constexpr std::chrono::seconds kHousekeepingInterval{1};

// Once a second: memory freed after a flood goes back to the system, and the
// last of a burst of out-of-memory closes or evictions is logged.
awaitable<void> housekeeping(ServerShared& shared, Listener& listener) {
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
    listener.flushReports();
  }
}

}  // namespace

std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  if (previous.count() <= 0) return milliseconds{5};
  return std::min(previous * 2, milliseconds{1000});
}

struct HttpServer::Loop {
  Loop(HttpHandler& handler, LogSink& log, const ServerLimits& limits,
       DescriptorReserve* descriptors)
      : shared(handler, log, limits),
        io(1),
        acceptor(io),
        listener(acceptor, descriptors, shared) {}

  // Before the io_context: the sessions it still holds end with it.
  ServerShared shared;
  // One thread serves every connection: a scrape costs a gather of well
  // under a millisecond, and handing requests between threads cost more
  // (several context switches per request) than it gained.
  asio::io_context io;
  tcp::acceptor acceptor;
  Listener listener;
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
    loop_ = std::make_unique<Loop>(handler_, log_, limits_, descriptors_);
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
    asio::co_spawn(io, housekeeping(loop_->shared, loop_->listener),
                   [this](std::exception_ptr e) noexcept {
                     if (!e) return;
                     try {
                       log_.log(kInfo, "http: housekeeping stopped", {});
                     } catch (...) {
                     }
                   });
    asio::co_spawn(io, loop_->listener.run(), [&](std::exception_ptr e, MaybeError err) {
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
