// The process_* metrics, parsed from a proc tree read through the FileSystem seam.
#include "process_collector.h"

#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "text.h"

namespace {

constexpr int64_t kProcSuperMagic = 0x9fa0;
// The kernel's user-visible tick rate, fixed whatever the configured HZ.
constexpr double kTicksPerSecond = 100;

// The wall clock at boot, taken from two clocks one after the other, seems
// to move by the time between the calls; a step of the clock is far more.
constexpr int64_t kClockStepNanos = 1'000'000;

// Far beyond any of the files read here; a bound all the same.
constexpr size_t kMaxProcFileBytes = 1 << 20;
// Room for the largest of them, net/netstat (about 4 KiB), on most systems.
constexpr size_t kReadBufferBytes = 8 << 10;

template <typename T>
bool parseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The first non-blank at or after i. The limits file pads its columns with
// long runs of spaces: those go eight bytes a step.
size_t skipBlanks(std::string_view s, size_t i) {
  constexpr uint64_t kEightSpaces = 0x2020202020202020;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    std::memcpy(&w, s.data() + i, 8);
    if (w != kEightSpaces) break;
  }
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// The blank-separated fields of a text, one at a time. A plain loop: the
// set-of-characters searches of string_view look each character up with a
// call of its own.
class Fields {
 public:
  explicit Fields(std::string_view s) : rest_(s) {}
  bool next(std::string_view* field) {
    size_t i = skipBlanks(rest_, 0);
    if (i == rest_.size()) return false;
    size_t start = i;
    while (i < rest_.size() && !isBlank(rest_[i])) ++i;
    *field = rest_.substr(start, i - start);
    rest_.remove_prefix(i);
    return true;
  }

 private:
  std::string_view rest_;
};

struct ProcStat {
  uint64_t utime = 0, stime = 0, starttime = 0, vsize = 0;
  int64_t rss = 0;
};

// Fields after the command name, which may itself hold blanks and parens.
std::optional<ProcStat> parseProcStat(std::string_view s) {
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 0 is the state, the third field of the line.
  ProcStat st;
  Fields fields(s.substr(close + 1));
  std::string_view f;
  for (size_t i = 0; i <= 21; ++i) {
    if (!fields.next(&f)) return std::nullopt;
    bool ok = true;
    if (i == 11) ok = parseNumber(f, &st.utime);
    if (i == 12) ok = parseNumber(f, &st.stime);
    if (i == 19) ok = parseNumber(f, &st.starttime);
    if (i == 20) ok = parseNumber(f, &st.vsize);
    if (i == 21) ok = parseNumber(f, &st.rss);
    if (!ok) return std::nullopt;
  }
  return st;
}

// Goes straight to the btime line: the lines before it (one holds a count
// per interrupt) are long and of no use here.
std::optional<uint64_t> parseBootTime(std::string_view s) {
  for (std::string_view line : lines(s)) {
    if (!line.starts_with("btime")) continue;
    Fields f(line);
    std::string_view name, value, extra;
    uint64_t v;
    if (f.next(&name) && name == "btime" && f.next(&value) && !f.next(&extra) &&
        parseNumber(value, &v)) {
      return v;
    }
  }
  return std::nullopt;
}

bool parseLimit(std::string_view s, uint64_t* out) {
  if (s == "unlimited") {
    *out = std::numeric_limits<uint64_t>::max();
    return true;
  }
  return parseNumber(s, out);
}

struct Limits {
  uint64_t openFiles = 0, addressSpace = 0;
};

// The text without a blank last line, which the limits and netstat files
// may end with.
std::string_view withoutBlankLastLine(std::string_view s) {
  if (s == "\n" || s.ends_with("\n\n")) s.remove_suffix(1);
  return s;
}

// Each line is the limit's name, a run of two or more blanks, then the soft
// limit, the hard limit and maybe a unit.
std::optional<Limits> parseLimits(std::string_view s) {
  Limits l;
  bool heading = true;
  for (std::string_view line : lines(withoutBlankLastLine(s))) {
    if (std::exchange(heading, false)) continue;
    size_t gap = line.find("  ");
    if (gap == 0 || gap == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, gap);
    Fields f(line.substr(gap));
    std::string_view field[4];
    size_t count = 0;
    while (count < 4 && f.next(&field[count])) ++count;
    uint64_t soft, hard;
    if (count < 2 || count > 3 || !parseLimit(field[0], &soft) || !parseLimit(field[1], &hard)) {
      return std::nullopt;
    }
    if (name == "Max open files") l.openFiles = soft;
    if (name == "Max address space") l.addressSpace = soft;
  }
  return l;
}

struct NetTraffic {
  double in = 0, out = 0;
};

// The IpExt section's line of names and line of values into *t; false when
// they do not pair up.
bool readIpExt(std::string_view names, std::string_view values, NetTraffic* t) {
  Fields n(names), v(values);
  std::string_view name, value;
  if (!n.next(&name) || !v.next(&value) || name != value) return false;
  for (;;) {
    bool more = n.next(&name);
    if (more != v.next(&value)) return false;
    if (!more) return true;
    double d;
    if (!parseNumber(value, &d)) return false;
    if (name == "InOctets") t->in = d;
    if (name == "OutOctets") t->out = d;
  }
}

// Sections come as a line of names and a line of values, both led by the
// section's name. Only IpExt is read; the other sections are long and of no
// use here.
std::optional<NetTraffic> parseNetstat(std::string_view s) {
  NetTraffic t;
  std::optional<std::string_view> names;  // a line of names waiting for its values
  for (std::string_view line : lines(withoutBlankLastLine(s))) {
    if (!names) {
      names = line;
      continue;
    }
    std::string_view section = *std::exchange(names, std::nullopt);
    if (section.starts_with("IpExt: ") && !readIpExt(section, line, &t)) return std::nullopt;
  }
  if (names) return std::nullopt;  // a line of names without its values
  return t;
}

struct MetricDef {
  const char* name;
  const char* help;
  MetricType type;
};

constexpr MetricDef kCpu{"process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::kCounter};
constexpr MetricDef kOpenFds{"process_open_fds", "Number of open file descriptors.",
                             MetricType::kGauge};
constexpr MetricDef kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::kGauge};
constexpr MetricDef kVsize{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           MetricType::kGauge};
constexpr MetricDef kVmax{"process_virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.",
                          MetricType::kGauge};
constexpr MetricDef kRss{"process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::kGauge};
constexpr MetricDef kStart{"process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::kGauge};
constexpr MetricDef kNetIn{"process_network_receive_bytes_total",
                           "Number of bytes received by the process over the network.",
                           MetricType::kCounter};
constexpr MetricDef kNetOut{"process_network_transmit_bytes_total",
                            "Number of bytes sent by the process over the network.",
                            MetricType::kCounter};
constexpr MetricDef kAll[] = {kCpu, kOpenFds, kMaxFds, kVsize, kVmax,
                              kRss, kStart,   kNetIn,  kNetOut};

void add(Snapshot* out, const MetricDef& d, double value) {
  out->addFamily(d.name, d.help, d.type);
  out->addSample(value);
}

int64_t nanos(const timespec& t) { return t.tv_sec * 1'000'000'000 + t.tv_nsec; }

int64_t systemWallClockAtBoot() {
  timespec real{}, sinceBoot{};
  ::clock_gettime(CLOCK_REALTIME, &real);
  ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
  return nanos(real) - nanos(sinceBoot);
}

}  // namespace

ProcessCollector::ProcessCollector(std::string procRoot, pid_t pid, FileSystem& fs,
                                   WallClockAtBoot clock)
    : fs_(fs),
      root_(std::move(procRoot)),
      pidDir_(root_ + "/" + std::to_string(pid)),
      statPath_(pidDir_ + "/stat"),
      topStatPath_(root_ + "/stat"),
      fdPath_(pidDir_ + "/fd"),
      limitsPath_(pidDir_ + "/limits"),
      netstatPath_(pidDir_ + "/net/netstat"),
      clock_(clock ? std::move(clock) : systemWallClockAtBoot) {
  FileStatus root;
  int64_t type = 0;
  usable_ = !fs_.status(root_, &root) && root.directory && fs_.fileSystemType(root_, &type);
  realProcfs_ = usable_ && type == kProcSuperMagic;
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps > 0) pageSize_ = ps;
}

bool ProcessCollector::read(const std::string& path, std::string* text) const {
  return !fs_.readFile(path, kMaxProcFileBytes, text);
}

std::optional<uint64_t> ProcessCollector::bootTime(std::string* text) const {
  int64_t now = clock_();
  std::lock_guard lock(bootMu_);
  if (boot_ && std::abs(now - boot_->clockWhenRead) < kClockStepNanos) return boot_->seconds;
  std::optional<uint64_t> seconds;
  if (read(topStatPath_, text)) seconds = parseBootTime(*text);
  if (seconds) {
    boot_ = BootTime{*seconds, now};
  } else {
    boot_.reset();
  }
  return seconds;
}

std::vector<Desc> ProcessCollector::describe() const {
  std::vector<Desc> out;
  if (!usable_) return out;
  for (const auto& s : kAll) out.push_back(Desc{s.name, s.help, s.type, {}});
  return out;
}

// One buffer serves every file in turn, and every path was made at creation:
// a gather allocates that buffer, and more only for a file that outgrows it.
void ProcessCollector::collect(Snapshot* out) const {
  if (!usable_) return;
  FileStatus st;
  if (fs_.status(pidDir_, &st)) return;

  std::string text;
  text.reserve(kReadBufferBytes);
  std::optional<ProcStat> ps;
  if (read(statPath_, &text)) ps = parseProcStat(text);
  if (ps) {
    add(out, kCpu, static_cast<double>(ps->utime + ps->stime) / kTicksPerSecond);
    add(out, kVsize, static_cast<double>(ps->vsize));
    add(out, kRss, static_cast<double>(ps->rss) * static_cast<double>(pageSize_));
    if (std::optional<uint64_t> btime = bootTime(&text)) {
      add(out, kStart,
          static_cast<double>(*btime) + static_cast<double>(ps->starttime) / kTicksPerSecond);
    }
  }

  if (realProcfs_ && !fs_.status(fdPath_, &st) && st.size > 0) {
    add(out, kOpenFds, static_cast<double>(st.size));
  } else if (std::vector<std::string> names; fs_.listDir(fdPath_, &names)) {
    add(out, kOpenFds, static_cast<double>(names.size()));
  }

  std::optional<Limits> limits;
  if (read(limitsPath_, &text)) limits = parseLimits(text);
  if (limits) {
    add(out, kMaxFds, static_cast<double>(limits->openFiles));
    add(out, kVmax, static_cast<double>(limits->addressSpace));
  }

  std::optional<NetTraffic> traffic;
  if (read(netstatPath_, &text)) traffic = parseNetstat(text);
  if (traffic) {
    add(out, kNetIn, traffic->in);
    add(out, kNetOut, traffic->out);
  }
}
