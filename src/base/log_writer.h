// Hands complete lines to a thread of its own that writes them to a file
// descriptor, so that whoever logs never waits on the descriptor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "error.h"
#include "thread.h"

// A bounded queue of lines in front of a descriptor, drained by a writer
// thread that the object starts in its constructor and joins in its
// destructor. Safe for concurrent use.
//
// Each line goes out with one write(2), continued after a short write for
// the rest of the same line only, so lines are never torn, merged or
// interleaved. A line that does not fit in the backlog, or that the
// descriptor refuses (closed, broken pipe), is lost.
//
// The writer thread starts with SIGHUP, SIGTERM and SIGINT blocked
// (withSignalsBlocked): the signals the service waits for elsewhere must
// never land on it. A writer whose thread could not start says why in
// startError(), and loses every line.
//
// Destruction writes what is queued for as long as the descriptor keeps
// taking lines; once the descriptor has had no room for kStopWait, the rest
// is lost and the thread is joined. The writer waits for room in poll(2),
// which destruction can cut short, but a write(2) already blocked in the
// kernel (a line longer than the room the descriptor showed) cannot be taken
// back and is waited for: destroy a writer only when its descriptor will take
// or refuse a line (a pipe that someone drains or has closed, a file). A
// writer that lives until the process ends at once (std::_Exit) needs no
// such care.
class LineWriter {
 public:
  static constexpr size_t kDefaultBacklog = size_t{1} << 20;
  static constexpr std::chrono::milliseconds kStopWait{100};
  // poll and write need little; the rest is slack for sanitizer builds.
  static constexpr size_t kStackBytes = size_t{128} << 10;

  // The descriptor is not owned, and its flags are left alone: a blocking
  // descriptor blocks the writer thread only.
  explicit LineWriter(int fd, size_t backlogBytes = kDefaultBacklog);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Queues one complete line. Never waits for the descriptor; a line that
  // would take the bytes not yet written past the backlog is lost.
  void push(std::string line);
  // Queues the last line (none when empty): every line pushed afterwards is
  // lost, so nothing follows it whoever else is still writing.
  void pushLast(std::string line);

  // Waits until every line pushed before the call has been written or lost,
  // or until bound has passed, whichever comes first. True in the first case.
  bool flush(std::chrono::milliseconds bound);

  // Lines lost so far: over the backlog, refused by the descriptor, or left
  // behind at destruction.
  uint64_t lostLines() const;

  // Why the writer thread did not start; none once it runs.
  const MaybeError& startError() const { return startError_; }

 private:
  enum class Outcome { kWritten, kRefused, kGaveUp };

  // Under mu_: takes line into the queue (true), or counts it lost.
  bool queue(std::string line);

  void run();
  Outcome writeLine(const std::string& line);
  // Waits until the descriptor may take bytes; false once stopping and it
  // has had no room for kStopWait.
  bool waitForRoom();

  const int fd_;
  const size_t backlogBytes_;
  const int wake_;  // eventfd: tells a writer waiting for room to stop waiting

  mutable std::mutex mu_;
  std::condition_variable queued_;    // a line was pushed, or stopping_
  std::condition_variable finished_;  // finishedLines_ advanced
  std::deque<std::string> lines_;
  size_t unwrittenBytes_ = 0;  // queued plus the line being written
  uint64_t pushedLines_ = 0;
  uint64_t finishedLines_ = 0;
  uint64_t lostLines_ = 0;
  bool stopping_ = false;
  bool closed_ = false;  // the last line was pushed

  MaybeError startError_;
  Thread thread_;  // last: starts once everything above is ready
};
