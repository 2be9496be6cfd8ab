// Reading requests off one connection's bytes: the parser, a read buffer
// bounded per connection and by a budget shared by all connections, the
// framing rules, and a body that is skipped as it streams, never kept.
// Free of sockets and coroutines, so the whole path can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "byte_budget.h"
#include "http_message.h"

// A request line and header may take this many bytes: 1 MiB of fields and
// 4096 bytes of slack, the limit scrapers' clients are used to from the
// common servers. So may the unfinished line of a chunked body, and its
// trailer section.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;
// A request body is skipped up to this size before the next request; a
// longer one ends the connection after the response.
inline constexpr uint64_t kMaxSkippedBody = uint64_t{256} * 1024;

struct ReadLimits {
  size_t header = kMaxHeaderBytes;
  uint64_t skippedBody = kMaxSkippedBody;
};

class RequestParser;

// One connection's bytes, read one request at a time: advance() says what to
// do next. Used by one thread at a time.
class RequestReader {
 public:
  enum class State {
    kNeedMore,     // read bytes into room(), commit() them, advance() again
    kHeader,       // request() is complete; advance() again skips the body
    kBodyDone,     // the body is skipped; next() starts the next request
    kBodyTooLong,  // the body is longer than is skipped: answer, then close
    kTooLarge,     // header or trailer section over the limit: 431
    kOverBudget,   // the shared budget has no room for more: 431
    kMalformed,    // 400
  };

  RequestReader(ByteBudget& budget, ReadLimits limits = {});
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  State advance();
  // After kNeedMore: where the next bytes go, never empty; at most this
  // many bytes are read at once.
  char* room(size_t* size);
  void commit(size_t n);

  // After kHeader, until next().
  const HttpRequest& request() const;
  int version() const;
  bool keepAlive() const;
  // Whether the body can be skipped to reach the next request: a client that
  // waits for "100 Continue" may never send it, and a long one is not read.
  bool bodySkippable() const;

  // Starts the next request on the bytes that followed this one.
  void next();
  // Whether bytes of the next request are here already.
  bool buffered() const;
  // Gives the buffer and its share back: while idle, and when closing. The
  // next advance() reads into a new one.
  void release();

 private:
  struct Buffer;
  void startParser();
  State advanceHeader();
  State advanceBody();
  State needRoom();
  bool grow();
  void settle();

  ReadLimits limits_;
  BudgetShare share_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<RequestParser> parser_;
  enum class Phase { kHeader, kBody, kDone } phase_ = Phase::kHeader;
  bool shared_ = false;  // the buffer's capacity is counted in the budget
  size_t consumed_ = 0;  // header bytes parsed so far
};

// The answer to a request whose framing cannot be trusted or is not
// implemented, if it is one; acting on it could take its body for the next
// request.
std::optional<HttpResponse> framingRefusal(const HttpRequest& req, int version);
