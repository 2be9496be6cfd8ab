// The writer thread that takes log lines off the callers' hands.
#include "log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string_view>

#include "signal_mask.h"

namespace {

// An eventfd above standard error: with standard output closed at start,
// the lowest free descriptor would be the very one the writer writes to.
int openWake() {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd >= 0 && fd <= STDERR_FILENO) {
    int high = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    fd = high;
  }
  return fd;
}

}  // namespace

LineWriter::LineWriter(int fd, size_t backlogBytes)
    : fd_(fd), backlogBytes_(backlogBytes), wake_(openWake()) {
  // The main task waits for its signals; the writer must never take one.
  startError_ =
      withSignalsBlocked([this] { return thread_.start([this] { run(); }, kStackBytes); });
  if (startError_) startError_ = Error::wrap("log writer: ", std::move(*startError_));
}

LineWriter::~LineWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  queued_.notify_all();
  if (wake_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_, &one, sizeof one);
    (void)ignored;
  }
  thread_.join();
  if (wake_ >= 0) close(wake_);
}

void LineWriter::push(std::string line) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued = queue(std::move(line));
  }
  if (queued) queued_.notify_one();
}

void LineWriter::pushLast(std::string line) {
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!line.empty()) queued = queue(std::move(line));
    closed_ = true;
  }
  if (queued) queued_.notify_one();
}

bool LineWriter::queue(std::string line) {
  if (stopping_ || closed_ || !thread_.started() || line.size() > backlogBytes_ - unwrittenBytes_) {
    ++lostLines_;
    return false;
  }
  unwrittenBytes_ += line.size();
  ++pushedLines_;
  lines_.push_back(std::move(line));
  return true;
}

bool LineWriter::flush(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = pushedLines_;
  return finished_.wait_for(lock, bound, [&] { return finishedLines_ >= target; });
}

uint64_t LineWriter::lostLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lostLines_;
}

void LineWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    queued_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    lock.unlock();
    Outcome outcome = writeLine(line);
    lock.lock();
    unwrittenBytes_ -= line.size();
    ++finishedLines_;
    if (outcome != Outcome::kWritten) ++lostLines_;
    if (outcome == Outcome::kGaveUp) {
      // Stopping, and the descriptor has no room: whatever is left stays unwritten.
      lostLines_ += lines_.size();
      finishedLines_ += lines_.size();
      lines_.clear();
      unwrittenBytes_ = 0;
    }
    finished_.notify_all();
  }
}

LineWriter::Outcome LineWriter::writeLine(const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    if (!waitForRoom()) return Outcome::kGaveUp;
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    // EAGAIN only if someone made the shared description non-blocking:
    // waitForRoom then waits as a blocking write would have.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Outcome::kRefused;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return Outcome::kWritten;
}

bool LineWriter::waitForRoom() {
  for (;;) {
    bool stopping;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping = stopping_;
    }
    // Once stopping, the wake-up has been seen: wait on the descriptor alone,
    // for a bounded time. Without an eventfd, look at the flag now and then.
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_, POLLIN, 0}};
    int timeout = stopping || wake_ < 0 ? static_cast<int>(kStopWait.count()) : -1;
    int n = poll(fds, stopping ? 1 : 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    // Ready, or an error that the write itself will report.
    if (n < 0 || fds[0].revents != 0) return true;
    if (n == 0 && stopping) return false;
  }
}
