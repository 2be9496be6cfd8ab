/*
 * Checks the process-wide log sink. Records go nowhere until a sink is installed, and they stop
 * again once it is cleared with nullptr. The exit path gives the installed sink a flush bounded at
 * 100 ms, then ends the process with the given status.
 */
#include "process_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Capture : LogSink {
  std::vector<std::string> msgs;
  void log(int, std::string_view msg, std::initializer_list<LogAttr>) override {
    msgs.emplace_back(msg);
  }
};

TEST(ProcessLogger, DropsUntilInstalledThenForwards) {
  Capture capture;
  processLogger().log(kError, "dropped", {});
  setProcessLogger(&capture);
  processLogger().log(kError, "kept", {});
  setProcessLogger(nullptr);
  processLogger().log(kError, "dropped again", {});
  EXPECT_EQ(capture.msgs, std::vector<std::string>{"kept"});
}

// A sink that writes what it holds only when flushed, as the writer thread
// would: the exit must flush before it ends the process.
struct HeldUntilFlush : LogSink {
  std::string held;
  // -1 marks that no flush has happened yet; flush overwrites it with the bound it was given.
  std::chrono::milliseconds bound{-1};
  void log(int, std::string_view msg, std::initializer_list<LogAttr>) override {
    held += std::string(msg) + "\n";
  }
  bool flush(std::chrono::milliseconds b) override {
    bound = b;
    std::string out = held + "flushed within " + std::to_string(bound.count()) + " ms\n";
    ssize_t ignored = write(STDERR_FILENO, out.data(), out.size());
    (void)ignored;
    return true;
  }
};

TEST(FlushLogAndExitDeathTest, WritesTheLastRecordsThenExitsWithTheStatus) {
  // The threadsafe style re-runs the test binary in a child process. The child's exit code and its
  // stderr are checked against the held record followed by the flush line.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static HeldUntilFlush sink;
        setProcessLogger(&sink);
        processLogger().log(kError, "last words", {});
        flushLogAndExit(3);
      },
      testing::ExitedWithCode(3), "last words\nflushed within 100 ms\n");
}

}  // namespace
