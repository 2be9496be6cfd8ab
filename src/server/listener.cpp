// The listener's accept loop: connections taken with accept4 without
// waiting, each handed to a session; temporary failures waited out with a
// growing back-off and logged; out of descriptors, the connection idle the
// longest closed to make room.
#include "listener.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <new>
#include <string>

#include "format.h"
#include "http_server.h"
#include "session.h"

namespace {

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

}  // namespace

void EvictionReport::report() noexcept {
  auto now = std::chrono::steady_clock::now();
  if (!throttle_.due(now)) return;
  try {
    log_.log(kInfo,
             "http: Accept error: " + acceptErrorText(acceptor_, error_) + "; closed " +
                 std::to_string(closed_) +
                 (closed_ == 1 ? " idle connection" : " idle connections"),
             {});
  } catch (...) {
    return;  // the next event tries again
  }
  closed_ = 0;
  throttle_.logged(now);
}

// accept fails for want of a descriptor before it looks for a connection, so
// an idle connection is closed only for one that is there and still cannot be
// accepted: a call without a connection known to wait waits for one, the next
// closes the connection idle the longest. Its descriptor is free at once, so
// after either the accept is tried again without a wait.
awaitable<void> Listener::makeRoom(const error_code& failed, bool* connectionWaiting) {
  if (!*connectionWaiting) {
    error_code ec;
    co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    *connectionWaiting = true;
    co_return;
  }
  *connectionWaiting = false;
  if (shared_.idle.closeOldest()) evictions_.note(failed);
}

awaitable<MaybeError> Listener::run() {
  auto executor = co_await asio::this_coro::executor;
  error_code ignored;
  const tcp protocol = acceptor_.local_endpoint(ignored).protocol();
  asio::steady_timer backoff(executor);
  std::chrono::milliseconds wait{0};
  // Whether the listener was seen with a connection to accept since the last
  // accept failed for want of descriptors.
  bool connectionWaiting = false;
  for (;;) {
    error_code ec;
    bool outOfMemory = false;
    Accepted got = acceptNow(acceptor_, descriptors_);
    if (got.fd >= 0) {
      SessionStart started = startSession(got.fd, protocol, executor, shared_, &ec);
      if (started == SessionStart::kStarted) {
        wait = std::chrono::milliseconds{0};
        connectionWaiting = false;
        // The sessions and timers ready meanwhile run before the next
        // accept, as they would between Asio's accepts: a long queue of
        // connections holds nothing else up.
        co_await asio::post(executor, asio::use_awaitable);
        continue;
      }
      outOfMemory = started == SessionStart::kOutOfMemory;
    } else if (noneToAccept(got.err)) {
      connectionWaiting = false;
      co_await acceptor_.async_wait(tcp::acceptor::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
      continue;
    } else {
      ec = error_code(got.err, asio::error::get_system_category());
    }
    if (outOfMemory) {
      shared_.oom.note();
    } else if (isOutOfDescriptors(ec) && !shared_.idle.empty()) {
      try {
        co_await makeRoom(ec, &connectionWaiting);
        continue;
      } catch (const std::bad_alloc&) {
        // Nothing was closed: the accept is retried after the back-off.
      }
    } else if (!isTemporaryAcceptError(ec.value()) ||
               ec.category() != asio::error::get_system_category()) {
      co_return Error(acceptErrorText(acceptor_, ec));
    }
    wait = nextAcceptWait(wait);
    if (!outOfMemory) logRetry(shared_.log, acceptor_, ec, wait);
    backoff.expires_after(wait);
    co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}
