#include "log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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

// A pipe whose read end the test drains after logging.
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
  std::string drain() {
    closeWrite();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void closeFd(int i) {
    if (fds_[i] >= 0) close(fds_[i]);
    fds_[i] = -1;
  }
  int fds_[2] = {-1, -1};
};

JsonLogger::Clock fixedClock(long nsec) {
  return [nsec] { return timespec{kSecs, nsec}; };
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

TEST(LevelName, NamedAndInBetween) {
  struct Case {
    int level;
    const char* want;
  } cases[] = {
      {kDebug, "DEBUG"}, {kInfo, "INFO"}, {kWarn, "WARN"}, {kError, "ERROR"}, {-8, "DEBUG-4"},
      {-1, "DEBUG+3"},   {2, "INFO+2"},   {6, "WARN+2"},   {12, "ERROR+4"},
  };
  for (const Case& c : cases) EXPECT_EQ(levelName(c.level), c.want) << c.level;
}

TEST(JsonLogger, WritesWholeLinesByteForByte) {
  ScopedTz tz("UTC0");
  std::atomic<int> level{kInfo};
  Pipe p;
  JsonLogger logger(p.writeFd(), level, fixedClock(123450000));
  logger.log(kInfo, "let's go!",
             {{"version", std::string_view("1.2")},
              {"listen_addr", std::string_view(":8903")},
              {"config", std::string_view("/etc/x.yml")}});
  logger.log(kError, "config load failed",
             {{"error", std::string_view("open \"x\": no such file")}, {"startup", true}});
  logger.log(kWarn, "kinds", {{"no", false}, {"n", int64_t{-42}}, {"big", INT64_MAX}});
  logger.log(kError, "a\"msg\n", {{"k\te\xff", std::string_view("")}});
  logger.log(kInfo, "bare", {});
  EXPECT_EQ(p.drain(),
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
  Pipe p;
  JsonLogger logger(p.writeFd(), level, fixedClock(0));
  logger.log(kInfo, "m", {});
  EXPECT_EQ(p.drain(),
            "{\"time\":\"2024-03-05T03:07:08-03:00\",\"level\":\"INFO\",\"msg\":\"m\"}\n");
}

// The level is read at every call, so a change between two calls takes
// effect on the second.
TEST(JsonLogger, FiltersByTheCurrentLevel) {
  ScopedTz tz("UTC0");
  std::atomic<int> level{kInfo};
  Pipe p;
  JsonLogger logger(p.writeFd(), level, fixedClock(0));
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
  std::string out = p.drain();
  std::vector<std::string> msgs;
  for (size_t at = 0; (at = out.find("\"msg\":\"", at)) != std::string::npos; at += 7) {
    msgs.push_back(out.substr(at + 7, out.find('"', at + 7) - at - 7));
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"i1", "e2", "d3", "w4"}));
}

// The program ignores SIGPIPE as its first act; under that setting a reader
// that went away or a closed descriptor must only lose lines.
TEST(JsonLogger, BrokenOrClosedOutputLosesLinesOnly) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  std::atomic<int> level{kInfo};
  {
    Pipe p;
    p.closeRead();
    JsonLogger logger(p.writeFd(), level, fixedClock(0));
    logger.log(kError, "to a broken pipe", {});
    logger.log(kError, "and again", {});
  }
  int fd = dup(1);
  close(fd);
  JsonLogger closed(fd, level, fixedClock(0));
  closed.log(kError, "to a closed descriptor", {});
  sigaction(SIGPIPE, &old, nullptr);
  SUCCEED();
}

// Lines from several threads must never interleave inside a line.
TEST(JsonLogger, ConcurrentLinesStayWhole) {
  char path[] = "/tmp/vk_log_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::atomic<int> level{kInfo};
  JsonLogger logger(fd, level, fixedClock(0));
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

TEST(ProcessLogger, DropsUntilInstalledThenForwards) {
  struct Capture : LogSink {
    std::vector<std::string> msgs;
    void log(int, std::string_view msg, std::initializer_list<LogAttr>) override {
      msgs.emplace_back(msg);
    }
  } capture;
  processLogger().log(kError, "dropped", {});
  setProcessLogger(&capture);
  processLogger().log(kError, "kept", {});
  setProcessLogger(nullptr);
  processLogger().log(kError, "dropped again", {});
  EXPECT_EQ(capture.msgs, std::vector<std::string>{"kept"});
}

}  // namespace
