// The HTTP/1.x server of the metrics endpoint, all on one thread.
// One coroutine per connection, a 5 s limit on each request header and the
// body it skips, bounds on the header and response bytes held across all
// connections, framing by body size, and an accept loop that backs off on
// temporary failures. Idle kept-alive connections have no time limit, but
// when descriptors run out the one idle the longest is closed to let a new
// connection in. Asio stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "descriptor_reserve.h"
#include "error.h"
#include "http_message.h"
#include "log.h"
#include "request_reader.h"

// Limits and timings the server works by. A body up to this size goes out
// with a Content-Length, a longer one in chunks (or until the close, for
// HTTP/1.0). 2048 bytes is what the common servers buffer before a
// response's first write: a body that fits is framed by its length there, so
// scrapers see the same framing here.
inline constexpr size_t kMaxLengthedBody = 2048;
inline constexpr std::chrono::milliseconds kHeaderTimeout{5000};
// How long a closing connection drains what the client still sends, so that
// the close does not reset the response away before the client read it.
inline constexpr std::chrono::milliseconds kLinger{1000};
// The request-header bytes that all connections of one server may hold in
// their read buffers at once.
inline constexpr size_t kHeaderBudget = size_t{64} << 20;
// The response bytes that all connections may hold while their clients have
// not read them.
inline constexpr size_t kResponseBudget = size_t{64} << 20;

struct ServerLimits {
  size_t headerBudget = kHeaderBudget;
  size_t responseBudget = kResponseBudget;
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds linger = kLinger;
};

class HttpServer {
 public:
  // `handler` answers every request; `log` takes the server's records
  // (accept failures, connections closed for memory or descriptors). Both
  // must outlive the server. A connection whose header would take the buffered header bytes of all
  // connections past the header budget is answered 431 and closed; a
  // response longer than kMaxLengthedBody that does not fit the response
  // budget beside those not yet read is answered 503 and closed. Connections
  // are accepted through `descriptors`, if given (it must outlive the
  // server), so that they never take the room it holds back.
  HttpServer(HttpHandler& handler, LogSink& log, ServerLimits limits = {},
             DescriptorReserve* descriptors = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Takes over an already listening TCP socket and acquires everything that
  // serving needs (the event loop and its descriptors), so that a host out
  // of descriptors or memory shows here, before serving starts.
  MaybeError open(int listeningFd);

  // Serves until a failure to accept ends it, and returns that failure. A
  // failed allocation closes only the connection it hit; while memory stays
  // short, connections are closed rather than given new work.
  MaybeError serve();

 private:
  struct Loop;
  HttpHandler& handler_;
  LogSink& log_;
  ServerLimits limits_;
  DescriptorReserve* descriptors_;
  std::unique_ptr<Loop> loop_;
};

// The wait after a temporary accept failure, given the one before (zero
// after a success): 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds previous);
