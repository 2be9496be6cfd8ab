// JSON lines: each record formatted on the caller's thread, handed to the writer's.
#include "log.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "format.h"

namespace {

// Escape for an ASCII byte, or nullptr when it is written as it is.
const char* asciiEscape(uint8_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      return nullptr;
  }
}

void appendAscii(std::string* out, uint8_t c) {
  if (const char* esc = asciiEscape(c)) {
    out->append(esc);
  } else if (c < 0x20) {
    out->append("\\u00");
    out->push_back(hexDigit(c >> 4));
    out->push_back(hexDigit(c));
  } else {
    out->push_back(static_cast<char>(c));
  }
}

void appendValue(std::string* out, const LogAttr& attr) {
  // The variant has three alternatives, so a value that is neither a string nor a bool is the
  // int64_t, written in decimal.
  if (const auto* s = std::get_if<std::string_view>(&attr.value)) {
    appendJsonString(out, *s);
  } else if (const auto* b = std::get_if<bool>(&attr.value)) {
    out->append(*b ? "true" : "false");
  } else {
    out->append(std::to_string(std::get<int64_t>(attr.value)));
  }
}

}  // namespace

void appendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    // ASCII is handled byte by byte without decoding; only bytes from 0x80 up go through
    // decodeUtf8.
    if (c < 0x80) {
      appendAscii(out, c);
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t n = decodeUtf8(s, i, &rune);
    if (n == 0) {
      // Each byte that starts no valid sequence becomes one U+FFFD escape, so the line stays valid
      // UTF-8 but, unlike in quote, the byte itself cannot be recovered.
      out->append("\\ufffd");
      ++i;
    } else if (rune == 0x2028 || rune == 0x2029) {
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
    } else {
      out->append(s.substr(i, n));
      i += n;
    }
  }
  out->push_back('"');
}

std::string rfc3339Local(const timespec& ts) {
  struct tm tm {};
  time_t secs = ts.tv_sec;
  // localtime_r also fills tm_gmtoff, which supplies the offset written below.
  localtime_r(&secs, &tm);
  char buf[64];
  int len = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, len);
  if (ts.tv_nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09ld", static_cast<long>(ts.tv_nsec));
    std::string f(frac);
    // The dot is never a zero, so at least it remains: tv_nsec 500000000 gives ".500000000" and
    // then ".5"; a zero tv_nsec writes no fraction at all.
    f.erase(f.find_last_not_of('0') + 1);
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    long a = std::labs(off);
    // Seconds of the offset are dropped: 19800 gives "+05:30", -12600 gives "-03:30".
    snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
    out += buf;
  }
  return out;
}

int parseLevel(std::string_view text) {
  if (text == "debug") return kDebug;
  if (text == "warn") return kWarn;
  if (text == "error") return kError;
  return kInfo;
}

std::string levelName(int level) {
  auto named = [](const char* base, int delta) {
    if (delta == 0) return std::string(base);
    return std::string(base) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  // Each range is named after its floor: 2 gives "INFO+2", -5 gives "DEBUG-1", 12 gives "ERROR+4".
  if (level < kInfo) return named("DEBUG", level - kDebug);
  if (level < kWarn) return named("INFO", level - kInfo);
  if (level < kError) return named("WARN", level - kWarn);
  return named("ERROR", level - kError);
}

std::string formatLogLine(const timespec& ts, int level, std::string_view msg,
                          std::initializer_list<LogAttr> attrs) {
  std::string line = "{\"time\":";
  appendJsonString(&line, rfc3339Local(ts));
  line += ",\"level\":";
  appendJsonString(&line, levelName(level));
  line += ",\"msg\":";
  appendJsonString(&line, msg);
  // Attributes follow time, level and msg in the order given; keys are not checked, so a repeated
  // or reserved key yields a repeated JSON member.
  for (const LogAttr& attr : attrs) {
    line += ',';
    appendJsonString(&line, attr.key);
    line += ':';
    appendValue(&line, attr);
  }
  line += "}\n";
  return line;
}

JsonLogger::JsonLogger(int fd, std::atomic<int>& level, Clock clock, size_t backlogBytes)
    : level_(level), clock_(std::move(clock)), writer_(fd, backlogBytes) {}

timespec JsonLogger::realtimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

void JsonLogger::log(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // The level is read at every call, so a change made elsewhere applies from the next record; a
  // filtered record is never formatted and the clock is not read.
  if (level < level_.load()) return;
  writer_.push(formatLogLine(clock_(), level, msg, attrs));
}

void JsonLogger::logLast(int level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  // A filtered last record still reaches pushLast, as an empty line, so the writer is closed
  // either way; formatLogLine never returns an empty line, so empty can only mean this case.
  writer_.pushLast(level < level_.load() ? std::string()
                                         : formatLogLine(clock_(), level, msg, attrs));
}

bool JsonLogger::flush(std::chrono::milliseconds bound) { return writer_.flush(bound); }

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write is taken as failure, so the loop cannot spin without progress.
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}
