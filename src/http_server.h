// The HTTP/1.x server of the metrics endpoint: one coroutine per connection,
// a 5 s limit on each request header, a bound on the header bytes buffered
// across all connections, framing by body size, and an accept loop that backs
// off on temporary failures. Asio stays inside the .cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "error.h"
#include "http_message.h"

// Limits and timings the server works by.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
inline constexpr size_t kMaxLengthedBody = 2048;
inline constexpr std::chrono::seconds kHeaderTimeout{5};
// The request-header bytes that all connections of one server may hold in
// their read buffers at once.
inline constexpr size_t kHeaderBudget = size_t{64} << 20;

class HttpServer {
 public:
  // `handler` answers every request and must outlive the server. A
  // connection whose header would take the buffered header bytes of all
  // connections past `headerBudget` is answered 431 and closed.
  explicit HttpServer(HttpHandler& handler, size_t headerBudget = kHeaderBudget);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves on an already listening TCP socket, taking it over. Returns only
  // when serving ends: the accept failure that ended it.
  MaybeError serve(int listeningFd);

 private:
  HttpHandler& handler_;
  size_t headerBudget_;
};

// Accept failures that the server waits out instead of giving up.
bool isTemporaryAcceptError(int err);
// The wait after a temporary accept failure, given the one before (zero
// after a success): 5 ms, doubling, at most 1 s.
std::chrono::milliseconds nextAcceptWait(std::chrono::milliseconds previous);
// A wait as the retry line writes it: "5ms", "640ms", "1s".
std::string formatWait(std::chrono::milliseconds wait);
