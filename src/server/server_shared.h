// What the connections of one server share: the handler, the limits, the
// header and response budgets, the idle list, the out-of-memory report and
// the Date header's text. Used by the server's one thread only, so nothing
// here locks. Free of Asio.
#pragma once

#include <time.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "byte_budget.h"
#include "http_message.h"
#include "http_server.h"
#include "idle_connections.h"
#include "log.h"
#include "server_reports.h"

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

struct ServerShared {
  ServerShared(HttpHandler& h, LogSink& log, const ServerLimits& l)
      : handler(h),
        log(log),
        limits(l),
        headers(l.headerBudget),
        responses(l.responseBudget),
        oom(log) {}

  HttpHandler& handler;
  LogSink& log;
  const ServerLimits limits;
  ByteBudget headers;
  ByteBudget responses;
  OomReport oom;
  IdleConnections idle;
  HttpDate date;
};
