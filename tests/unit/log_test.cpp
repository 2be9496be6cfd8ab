#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Pins the local zone for the test's lifetime; localtime_r follows TZ.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

// 2024-03-05T06:07:08 UTC.
constexpr time_t kSecs = 1709618828;

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(&out, s);
  return out;
}

// Long enough for any healthy machine; only a fault runs into it.
constexpr std::chrono::seconds kGenerous{30};

// A pipe that the test reads once logging is done, or drains as it goes.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int writeFd() const { return fds_[1]; }
  void closeRead() { closeFd(0); }
  void closeWrite() { closeFd(1); }
  // Reads until every write end is closed.
  std::string readToEnd() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }
  std::string drain() {
    closeWrite();
    return readToEnd();
  }
  // Bytes written and not read yet.
  size_t unread() const {
    int n = 0;
    EXPECT_EQ(ioctl(fds_[0], FIONREAD, &n), 0);
    return static_cast<size_t>(n);
  }
  // Reads n bytes that are written or on their way.
  std::string readExactly(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = read(fds_[0], out.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Fills the pipe to the last byte, so that nothing more goes in until
  // someone reads; returns what it wrote.
  std::string fill() {
    int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    std::string filled;
    const std::string chunk(4096, '#');
    ssize_t n;
    while ((n = write(fds_[1], chunk.data(), chunk.size())) > 0) filled.append(chunk, 0, n);
    while (write(fds_[1], "#", 1) == 1) filled += '#';
    fcntl(fds_[1], F_SETFL, flags);
    return filled;
  }

 private:
  void closeFd(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

// A reader that keeps up: reads the pipe on a thread of its own until the
// write end is closed.
class Drainer {
 public:
  explicit Drainer(Pipe& p) : pipe_(p), thread_([this] { out_ = pipe_.readToEnd(); }) {}
  ~Drainer() {
    if (thread_.joinable()) finish();
  }
  // Closes the write end and returns everything read.
  std::string finish() {
    pipe_.closeWrite();
    thread_.join();
    return out_;
  }

 private:
  Pipe& pipe_;
  std::string out_;
  std::thread thread_;
};

JsonLogger::Clock fixedClock(long nsec) {
  return [nsec] { return timespec{kSecs, nsec}; };
}

// What a logger on a fresh pipe writes while fn runs, read once the logger
// has written everything and is gone.
std::string logged(std::atomic<int>& level, long nsec, const std::function<void(JsonLogger&)>& fn) {
  Pipe p;
  {
    JsonLogger logger(p.writeFd(), level, fixedClock(nsec));
    fn(logger);
    EXPECT_TRUE(logger.flush(kGenerous));
  }
  return p.drain();
}

std::vector<std::string> splitLines(const std::string& out) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(out.substr(start, end - start));
  }
  EXPECT_EQ(start, out.size()) << "a torn last line";
  return lines;
}

TEST(Rfc3339Local, ZonesAndFractions) {
  struct Case {
    const char* tz;
    long nsec;
    const char* want;
  } cases[] = {
      {"UTC0", 0, "2024-03-05T06:07:08Z"},
      {"UTC0", 500000000, "2024-03-05T06:07:08.5Z"},
      {"UTC0", 123456789, "2024-03-05T06:07:08.123456789Z"},
      {"UTC0", 1000, "2024-03-05T06:07:08.000001Z"},
      {"UTC0", 1, "2024-03-05T06:07:08.000000001Z"},
      {"UTC0", 120000000, "2024-03-05T06:07:08.12Z"},
      // A named zone that happens to sit on UTC still gets "Z".
      {"GMT0", 0, "2024-03-05T06:07:08Z"},
      {"<+0530>-5:30", 0, "2024-03-05T11:37:08+05:30"},
      {"<+0530>-5:30", 250000000, "2024-03-05T11:37:08.25+05:30"},
      {"<-03>3", 0, "2024-03-05T03:07:08-03:00"},
      {"<-0330>3:30", 900000000, "2024-03-05T02:37:08.9-03:30"},
      // Crossing midnight backwards changes the date too.
      {"<-10>10", 0, "2024-03-04T20:07:08-10:00"},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(rfc3339Local(timespec{kSecs, c.nsec}), c.want) << c.tz << " " << c.nsec;
  }
}

TEST(AppendJsonString, EscapingRules) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x1b\x1f", R"("\u0001\u001b\u001f")"},
      {"\x0b\x0c\x08", R"("\u000b\u000c\u0008")"},
      {" \x7f", "\" \x7f\""},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},
      {"/slash/", R"("/slash/")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"a\xe2\x80\xa8z", R"("a\u2028z")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xa7\xe2\x80\xaa", "\"\xe2\x80\xa7\xe2\x80\xaa\""},
      {"\xff", R"("\ufffd")"},
      {"x\x80y", R"("x\ufffdy")"},
      // Each byte of a broken sequence is replaced on its own.
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xf8\x88\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd\ufffd")"},
      // A valid sequence right after an invalid lead byte survives.
      {"\xc3\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// A record says its level in words; one between two named levels reads as
// the named one below it and the distance, so a reader can still order it.
TEST(JsonLogger, LevelWordsInTheRecord) {
  ScopedTz tz("UTC0");
  struct Case {
    int level;
    const char* word;
  } cases[] = {
      {kDebug, "DEBUG"}, {kInfo, "INFO"}, {kWarn, "WARN"}, {kError, "ERROR"}, {-8, "DEBUG-4"},
      {-1, "DEBUG+3"},   {2, "INFO+2"},   {6, "WARN+2"},   {12, "ERROR+4"},
  };
  std::atomic<int> level{-100};
  std::string out = logged(level, 0, [&cases](JsonLogger& logger) {
    for (const Case& c : cases) logger.log(c.level, "m", {});
  });
  std::string want;
  for (const Case& c : cases) {
    want += std::string("{\"time\":\"2024-03-05T06:07:08Z\",\"level\":\"") + c.word +
            "\",\"msg\":\"m\"}\n";
  }
  EXPECT_EQ(out, want);
}

TEST(JsonLogger, WritesWholeLinesByteForByte) {
  ScopedTz tz("UTC0");
  std::atomic<int> level{kInfo};
  std::string out = logged(level, 123450000, [](JsonLogger& logger) {
    logger.log(kInfo, "let's go!",
               {{"version", std::string_view("1.2")},
                {"listen_addr", std::string_view(":8903")},
                {"config", std::string_view("/etc/x.yml")}});
    logger.log(kError, "config load failed",
               {{"error", std::string_view("open \"x\": no such file")}, {"startup", true}});
    logger.log(kWarn, "kinds", {{"no", false}, {"n", int64_t{-42}}, {"big", INT64_MAX}});
    logger.log(kError, "a\"msg\n", {{"k\te\xff", std::string_view("")}});
    logger.log(kInfo, "bare", {});
  });
  EXPECT_EQ(out,
            "{\"time\":\"2024-03-05T06:07:08.12345Z\",\"level\":\"INFO\",\"msg\":\"let's go!\","
            "\"version\":\"1.2\",\"listen_addr\":\":8903\",\"config\":\"/etc/x.yml\"}\n"
            "{\"time\":\"2024-03-05T06:07:08.12345Z\",\"level\":\"ERROR\","
            "\"msg\":\"config load failed\",\"error\":\"open \\\"x\\\": no such file\","
            "\"startup\":true}\n"
            "{\"time\":\"2024-03-05T06:07:08.12345Z\",\"level\":\"WARN\",\"msg\":\"kinds\","
            "\"no\":false,\"n\":-42,\"big\":9223372036854775807}\n"
            "{\"time\":\"2024-03-05T06:07:08.12345Z\",\"level\":\"ERROR\","
            "\"msg\":\"a\\\"msg\\n\",\"k\\te\\ufffd\":\"\"}\n"
            "{\"time\":\"2024-03-05T06:07:08.12345Z\",\"level\":\"INFO\",\"msg\":\"bare\"}\n");
}

TEST(JsonLogger, TimeFollowsTheLocalZone) {
  ScopedTz tz("<-03>3");
  std::atomic<int> level{kInfo};
  std::string out = logged(level, 0, [](JsonLogger& logger) { logger.log(kInfo, "m", {}); });
  EXPECT_EQ(out, "{\"time\":\"2024-03-05T03:07:08-03:00\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

// The level is read at every call, so a change between two calls takes
// effect on the second.
TEST(JsonLogger, FiltersByTheCurrentLevel) {
  ScopedTz tz("UTC0");
  std::atomic<int> level{kInfo};
  std::string out = logged(level, 0, [&level](JsonLogger& logger) {
    logger.log(kDebug, "d1", {});
    logger.log(kInfo, "i1", {});
    level.store(kError);
    logger.log(kInfo, "i2", {});
    logger.log(kWarn, "w2", {});
    logger.log(kError, "e2", {});
    level.store(kDebug);
    logger.log(kDebug, "d3", {});
    level.store(kWarn);
    logger.log(kWarn, "w4", {});
    logger.log(kWarn - 1, "below", {});
  });
  std::vector<std::string> msgs;
  for (size_t at = 0; (at = out.find("\"msg\":\"", at)) != std::string::npos; at += 7) {
    msgs.push_back(out.substr(at + 7, out.find('"', at + 7) - at - 7));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"i1", "e2", "d3", "w4"}));
}

std::vector<std::string> messages(const std::string& out) {
  std::vector<std::string> msgs;
  for (size_t at = 0; (at = out.find("\"msg\":\"", at)) != std::string::npos; at += 7) {
    msgs.push_back(out.substr(at + 7, out.find('"', at + 7) - at - 7));
  }
  return msgs;
}

// The last record closes the log, even when the level filters it out:
// nothing anyone logs afterwards is written.
TEST(JsonLogger, NothingFollowsTheLastRecord) {
  ScopedTz tz("UTC0");
  struct Case {
    int lastLevel;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{kInfo, {"before", "shutting down"}}, Case{kDebug, {"before"}}}) {
    std::atomic<int> level{kInfo};
    std::string out = logged(level, 0, [&c](JsonLogger& logger) {
      logger.log(kInfo, "before", {});
      logger.logLast(c.lastLevel, "shutting down", {});
      logger.log(kError, "after", {});
      logger.logLast(kError, "a second last", {});
    });
    EXPECT_EQ(messages(out), c.want) << c.lastLevel;
  }
}

// SIGPIPE ignored, as the program does first thing, for one test.
class ScopedSigpipeIgnored {
 public:
  ScopedSigpipeIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_);
  }
  ~ScopedSigpipeIgnored() { sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// A reader that went away or a closed descriptor costs the lines meant for
// it and nothing more: what was written before arrived whole, every later
// call returns, and each lost line is accounted for.
TEST(JsonLogger, BrokenOrClosedOutputLosesLinesOnly) {
  ScopedSigpipeIgnored sigpipe;
  std::atomic<int> level{kInfo};
  {
    Pipe p;
    JsonLogger logger(p.writeFd(), level, fixedClock(0));
    logger.log(kError, "before", {});
    ASSERT_TRUE(logger.flush(kGenerous));
    const std::string before = formatLogLine(timespec{kSecs, 0}, kError, "before", {});
    EXPECT_EQ(p.readExactly(before.size()), before);
    p.closeRead();
    logger.log(kError, "to a broken pipe", {});
    logger.log(kError, "and again", {});
    EXPECT_TRUE(logger.flush(kGenerous));
    EXPECT_EQ(logger.lostLines(), 2u);
  }
  {
    // A number above the lowest free one, which the logger's own descriptor takes.
    Pipe p;
    int fd = fcntl(p.writeFd(), F_DUPFD, 500);
    ASSERT_GE(fd, 0);
    close(fd);
    JsonLogger closed(fd, level, fixedClock(0));
    closed.log(kError, "to a closed descriptor", {});
    EXPECT_TRUE(closed.flush(kGenerous));
    EXPECT_EQ(closed.lostLines(), 1u);
  }
}

// Lines from several threads must never interleave inside a line.
TEST(JsonLogger, ConcurrentLinesStayWhole) {
  char path[] = "/tmp/vk_log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::atomic<int> level{kInfo};
  // A backlog that holds the whole burst: this is about whole lines, not
  // about a reader that falls behind.
  JsonLogger logger(fd, level, fixedClock(0), size_t{4} << 20);
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        logger.log(kInfo, "m", {{"t", int64_t{t}}, {"p", std::string_view(payload)}});
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(logger.flush(kGenerous));
  lseek(fd, 0, SEEK_SET);
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  size_t lines = 0;
  for (size_t start = 0; start < out.size(); ++lines) {
    size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = out.substr(start, end - start);
    EXPECT_EQ(line.front(), '{');
    EXPECT_NE(line.find(",\"p\":\"" + payload + "\"}"), std::string::npos);
    start = end + 1;
  }
  EXPECT_EQ(lines, 800u);
}

// A reader that keeps up loses nothing, however fast several threads log:
// every line arrives whole, each thread's lines in the order it logged them.
TEST(JsonLogger, ReaderThatKeepsUpGetsEveryLineInOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2500;
  std::atomic<int> level{kInfo};
  Pipe p;
  Drainer reader(p);
  {
    JsonLogger logger(p.writeFd(), level, fixedClock(0));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < kPerThread; ++i) {
          logger.log(kInfo, "burst", {{"t", int64_t{t}}, {"i", int64_t{i}}});
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(logger.flush(kGenerous));
    EXPECT_EQ(logger.lostLines(), 0u);
  }
  std::vector<int64_t> next(kThreads, 0);
  for (const std::string& line : splitLines(reader.finish())) {
    int t = -1;
    long long i = -1;
    size_t at = line.find(",\"t\":");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + at, ",\"t\":%d,\"i\":%lld}", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line + "\n", formatLogLine(timespec{kSecs, 0}, kInfo, "burst",
                                         {{"t", int64_t{t}}, {"i", int64_t{i}}}));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
  }
  EXPECT_EQ(next, std::vector<int64_t>(kThreads, kPerThread));
}

std::string stuckLine(int i) {
  char n[16];
  snprintf(n, sizeof n, "%08d", i);
  return formatLogLine(timespec{kSecs, 0}, kInfo, "stuck", {{"n", std::string_view(n)}});
}

// A reader that stops reading must never stop a caller: calls return at once,
// the backlog keeps what it can hold, everything past it is lost whole, and
// once the reader is back the backlog arrives in order.
TEST(JsonLogger, StuckReaderCostsLinesPastTheBacklogNeverACaller) {
  std::atomic<int> level{kInfo};
  Pipe p;
  const std::string filled = p.fill();
  const size_t lineSize = stuckLine(0).size();
  const int total = static_cast<int>(2 * LineWriter::kDefaultBacklog / lineSize);
  const int kept = static_cast<int>(LineWriter::kDefaultBacklog / lineSize);
  std::optional<Drainer> reader;
  {
    JsonLogger logger(p.writeFd(), level, fixedClock(0));
    for (int i = 0; i < total; ++i) {
      char n[16];
      snprintf(n, sizeof n, "%08d", i);
      logger.log(kInfo, "stuck", {{"n", std::string_view(n)}});
    }
    EXPECT_EQ(logger.lostLines(), static_cast<uint64_t>(total - kept));
    reader.emplace(p);
    EXPECT_TRUE(logger.flush(kGenerous));
  }
  std::string want = filled;
  for (int i = 0; i < kept; ++i) want += stuckLine(i);
  std::string out = reader->finish();
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << "the backlog did not arrive whole and in order";
}

// What an exit relies on: once flush says so, the records are in the pipe.
TEST(JsonLogger, FlushReturnsWithEarlierRecordsWritten) {
  std::atomic<int> level{kInfo};
  Pipe p;
  JsonLogger logger(p.writeFd(), level, fixedClock(0));
  std::string want;
  for (const char* msg : {"shutting down", "oh no!", "http server died"}) {
    logger.log(kInfo, msg, {});
    want += formatLogLine(timespec{kSecs, 0}, kInfo, msg, {});
  }
  ASSERT_TRUE(logger.flush(kGenerous));
  ASSERT_EQ(p.unread(), want.size());
  EXPECT_EQ(p.readExactly(want.size()), want);
}

// An exit must not hang on a reader that stopped reading.
TEST(JsonLogger, FlushWaitsNoLongerThanItsBound) {
  std::atomic<int> level{kInfo};
  Pipe p;
  p.fill();
  JsonLogger logger(p.writeFd(), level, fixedClock(0));
  logger.log(kError, "oh no!", {});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(logger.flush(std::chrono::milliseconds(50)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(50));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(JsonLogger, DestructionWritesWhatIsQueued) {
  std::atomic<int> level{kInfo};
  Pipe p;
  std::string want;
  {
    JsonLogger logger(p.writeFd(), level, fixedClock(0));
    for (int i = 0; i < 200; ++i) {
      logger.log(kInfo, "queued", {{"i", int64_t{i}}});
      want += formatLogLine(timespec{kSecs, 0}, kInfo, "queued", {{"i", int64_t{i}}});
    }
  }
  EXPECT_EQ(p.drain(), want);
}

// The writer waits for room, not in write(2), so a reader that never reads
// again cannot hold up destruction.
TEST(JsonLogger, DestructionGivesUpOnAStuckReader) {
  std::atomic<int> level{kInfo};
  Pipe p;
  const std::string filled = p.fill();
  {
    JsonLogger logger(p.writeFd(), level, fixedClock(0));
    logger.log(kInfo, "never read", {});
  }
  EXPECT_TRUE(p.drain() == filled);
}

// With standard output closed at start, the logger's own descriptors must
// not take its number and so become the output.
TEST(JsonLogger, ClosedStandardOutputStaysClosed) {
  std::atomic<int> level{kInfo};
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  close(STDOUT_FILENO);
  bool stillClosed;
  {
    JsonLogger logger(STDOUT_FILENO, level, fixedClock(0));
    stillClosed = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    logger.log(kInfo, "nowhere", {});
    logger.flush(kGenerous);
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(stillClosed);
}

std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename());
  }
  return ids;
}

// The signals blocked in a thread, from its SigBlk line.
uint64_t blockedSignals(const std::string& tid) {
  std::ifstream status("/proc/self/task/" + tid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
  }
  ADD_FAILURE() << "no SigBlk for thread " << tid;
  return 0;
}

// The main task waits for SIGHUP, SIGTERM and SIGINT; a process-directed one
// that lands on a thread which does not block it takes its default action
// and ends the process. The caller's own mask stays as it was.
TEST(JsonLogger, WriterThreadTakesNoSignals) {
  sigset_t before, after;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  const std::set<std::string> earlier = threadIds();
  std::atomic<int> level{kInfo};
  Pipe p;
  JsonLogger logger(p.writeFd(), level);
  std::vector<std::string> started;
  for (const std::string& tid : threadIds()) {
    if (!earlier.count(tid)) started.push_back(tid);
  }
  ASSERT_FALSE(started.empty());
  for (const std::string& tid : started) {
    uint64_t blocked = blockedSignals(tid);
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
      EXPECT_TRUE(blocked & (uint64_t{1} << (sig - 1))) << "thread " << tid << " takes " << sig;
    }
  }
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
}

TEST(ParseLevel, ExactCaseSensitiveWords) {
  struct Case {
    const char* text;
    int want;
  } cases[] = {
      {"debug", kDebug}, {"info", kInfo},  {"warn", kWarn}, {"error", kError},  {"DEBUG", kInfo},
      {"Warn", kInfo},   {"warn ", kInfo}, {"", kInfo},     {"warning", kInfo}, {"err", kInfo},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLevel(c.text), c.want) << '"' << c.text << '"';
}

}  // namespace
