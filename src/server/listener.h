// The listener: the accept loop over the listening socket, its back-off after
// temporary failures, and descriptor relief (out of descriptors, it closes
// the connection idle the longest and accepts again at once). Each accepted
// connection goes to a session; the accepts go through the descriptor
// reserve, if any.
#pragma once

#include <cstdint>

#include "descriptor_reserve.h"
#include "error.h"
#include "log.h"
#include "server_asio.h"
#include "server_reports.h"
#include "server_shared.h"

// Idle connections closed to make room for an accept, logged like the
// accept's retry lines but at most once per kReportInterval, with how many
// there were since the last record: a client that keeps opening connections
// would otherwise write a line for each.
class EvictionReport {
 public:
  // `acceptor` must outlive the report.
  EvictionReport(LogSink& log, const tcp::acceptor& acceptor) : log_(log), acceptor_(acceptor) {}
  // `ec` is the failed accept's error, which the record gives as the retry
  // line does.
  void note(const error_code& ec) noexcept {
    ++closed_;
    error_ = ec;
    report();
  }
  void flush() noexcept {
    if (closed_ > 0) report();
  }

 private:
  void report() noexcept;

  LogSink& log_;
  const tcp::acceptor& acceptor_;
  int64_t closed_ = 0;
  error_code error_;
  LogThrottle throttle_;
};

class Listener {
 public:
  // All three must outlive the listener; `descriptors` may be null.
  Listener(tcp::acceptor& acceptor, DescriptorReserve* descriptors, ServerShared& shared)
      : acceptor_(acceptor),
        descriptors_(descriptors),
        shared_(shared),
        evictions_(shared.log, acceptor) {}
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Accepts until a failure that is not temporary, and returns it.
  awaitable<MaybeError> run();

  // Called now and then, so that the end of a burst of evictions is logged.
  void flushReports() noexcept { evictions_.flush(); }

 private:
  awaitable<void> makeRoom(const error_code& failed, bool* connectionWaiting);

  tcp::acceptor& acceptor_;
  DescriptorReserve* descriptors_;
  ServerShared& shared_;
  EvictionReport evictions_;
};
