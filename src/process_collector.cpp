/*
 * Reports the standard process metrics for one process. It reads text files under a proc-style
 * root through a FileSystem, parses each with the small parsers here and turns the results into
 * protocol-buffer families. The constructor decides once whether the root is usable; when it is
 * not, describe promises no names and collect adds nothing. Each source file is read and parsed on
 * its own, so a missing or malformed file leaves out only its own families, and the start time
 * also needs the process stat file. Names, help texts and types come from one table shared by
 * describe and collect.
 */
#include "process_collector.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// Compared with the filesystem type statfs reports for the root; a match lets collect take the fd
// directory's size as the count.
constexpr long kProcSuperMagic = 0x9fa0;
// The kernel's user-visible tick rate, fixed whatever the configured HZ.
constexpr double kTicksPerSecond = 100;

// Far beyond any of the files read here; a bound all the same.
constexpr size_t kMaxProcFileBytes = 1 << 20;

// The whole text must be a number: "12" parses, while "", "12 " and "12kB" fail.
template <typename T>
bool parseNumber(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Calls fn(index, field) for each blank-separated field of s until fn
// returns false; returns the number of fields seen.
template <typename Fn>
size_t forEachField(std::string_view s, Fn fn) {
  // n is incremented before fn is called, so the returned count includes the field for which fn
  // returned false.
  size_t i = 0, n = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start && !fn(n++, s.substr(start, i - start))) break;
  }
  return n;
}

std::vector<std::string_view> fieldsOf(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string_view> linesOf(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

struct ProcStat {
  uint64_t utime = 0, stime = 0, starttime = 0, vsize = 0;
  int64_t rss = 0;
};

// Fields after the command name, which may itself hold blanks and parens.
std::optional<ProcStat> parseProcStat(std::string_view s) {
  // The last ')' ends the command name, whatever parens or blanks it holds. Field index i is the
  // line's field i+3, counting from 1, so 11 and 12 are utime and stime, 19 starttime, 20 vsize
  // and 21 rss. The scan stops at 21, so fewer than 22 fields means a truncated line.
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // Field 0 is the state, the third field of the line.
  ProcStat st;
  bool ok = true;
  size_t n = forEachField(s.substr(close + 1), [&](size_t i, std::string_view f) {
    if (i == 11) ok = parseNumber(f, &st.utime);
    if (i == 12) ok = parseNumber(f, &st.stime);
    if (i == 19) ok = parseNumber(f, &st.starttime);
    if (i == 20) ok = parseNumber(f, &st.vsize);
    if (i == 21) ok = parseNumber(f, &st.rss);
    return ok && i < 21;
  });
  if (!ok || n < 22) return std::nullopt;
  return st;
}

// Goes straight to the btime line: the lines before it (one holds a count
// per interrupt) are long and of no use here.
std::optional<uint64_t> parseBootTime(std::string_view s) {
  // After the last line, at lands past the end, which ends the loop.
  for (size_t at = 0; at < s.size();) {
    size_t end = s.find('\n', at);
    if (end == std::string_view::npos) end = s.size();
    std::string_view line = s.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with("btime")) continue;
    auto f = fieldsOf(line);
    uint64_t v;
    if (f.size() == 2 && f[0] == "btime" && parseNumber(f[1], &v)) return v;
  }
  return std::nullopt;
}

bool parseLimit(std::string_view s, uint64_t* out) {
  // "unlimited" becomes the largest uint64_t.
  if (s == "unlimited") {
    *out = std::numeric_limits<uint64_t>::max();
    return true;
  }
  return parseNumber(s, out);
}

struct Limits {
  uint64_t openFiles = 0, addressSpace = 0;
};

// Each line is the limit's name, a run of two or more blanks, then the soft
// limit, the hard limit and maybe a unit.
std::optional<Limits> parseLimits(std::string_view s) {
  auto lines = linesOf(s);
  Limits l;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty() && i + 1 == lines.size()) break;
    size_t gap = line.find("  ");
    if (gap == 0 || gap == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, gap);
    auto f = fieldsOf(line.substr(gap));
    uint64_t soft, hard;
    if (f.size() < 2 || f.size() > 3 || !parseLimit(f[0], &soft) || !parseLimit(f[1], &hard)) {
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

// Sections come as a line of names and a line of values, both led by the
// section's name. Only IpExt is read; the other sections are long and of no
// use here.
std::optional<NetTraffic> parseNetstat(std::string_view s) {
  auto lines = linesOf(s);
  // An empty last line, if any, is dropped so that name and value lines pair up evenly. If no
  // IpExt section is found, both counts stay 0 and are still returned.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() % 2 != 0) return std::nullopt;
  NetTraffic t;
  for (size_t i = 0; i < lines.size(); i += 2) {
    if (!lines[i].starts_with("IpExt: ")) continue;
    auto names = fieldsOf(lines[i]);
    auto values = fieldsOf(lines[i + 1]);
    // The leading section name, such as "IpExt:", must match on both lines, and each name needs
    // exactly one value.
    if (values.empty() || names.size() != values.size() || names[0] != values[0]) {
      return std::nullopt;
    }
    for (size_t k = 1; k < names.size(); ++k) {
      double v;
      if (!parseNumber(values[k], &v)) return std::nullopt;
      if (names[k] == "InOctets") t.in = v;
      if (names[k] == "OutOctets") t.out = v;
    }
  }
  return t;
}

void add(std::vector<pb::MetricFamily>* out, const char* name, const char* help,
         pb::MetricType type, double value) {
  pb::MetricFamily f;
  f.set_name(name);
  f.set_help(help);
  f.set_type(type);
  pb::Metric* m = f.add_metric();
  // Counters carry their value in the counter field, and every other type in the gauge field.
  if (type == pb::COUNTER) {
    m->mutable_counter()->set_value(value);
  } else {
    m->mutable_gauge()->set_value(value);
  }
  out->push_back(std::move(f));
}

struct MetricDef {
  const char* name;
  const char* help;
  pb::MetricType type;
};

constexpr MetricDef kCpu{"process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", pb::COUNTER};
constexpr MetricDef kOpenFds{"process_open_fds", "Number of open file descriptors.", pb::GAUGE};
constexpr MetricDef kMaxFds{"process_max_fds", "Maximum number of open file descriptors.",
                            pb::GAUGE};
constexpr MetricDef kVsize{"process_virtual_memory_bytes", "Virtual memory size in bytes.",
                           pb::GAUGE};
constexpr MetricDef kVmax{"process_virtual_memory_max_bytes",
                          "Maximum amount of virtual memory available in bytes.", pb::GAUGE};
constexpr MetricDef kRss{"process_resident_memory_bytes", "Resident memory size in bytes.",
                         pb::GAUGE};
constexpr MetricDef kStart{"process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.", pb::GAUGE};
constexpr MetricDef kNetIn{"process_network_receive_bytes_total",
                           "Number of bytes received by the process over the network.",
                           pb::COUNTER};
constexpr MetricDef kNetOut{"process_network_transmit_bytes_total",
                            "Number of bytes sent by the process over the network.", pb::COUNTER};
constexpr MetricDef kAll[] = {kCpu, kOpenFds, kMaxFds, kVsize, kVmax,
                              kRss, kStart,   kNetIn,  kNetOut};

void add(std::vector<pb::MetricFamily>* out, const MetricDef& s, double value) {
  add(out, s.name, s.help, s.type, value);
}

}  // namespace

// sfs is read only when statfs succeeded, because the && chain stops at the first failure.
// pageSize_ keeps its initial value when sysconf fails.
ProcessCollector::ProcessCollector(std::string procRoot, pid_t pid, FileSystem& fs)
    : fs_(fs), root_(std::move(procRoot)), pidDir_(root_ + "/" + std::to_string(pid)) {
  struct stat st;
  struct statfs sfs;
  usable_ =
      ::stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::statfs(root_.c_str(), &sfs) == 0;
  realProcfs_ = usable_ && static_cast<long>(sfs.f_type) == kProcSuperMagic;
  long ps = ::sysconf(_SC_PAGESIZE);
  if (ps > 0) pageSize_ = ps;
}

std::optional<std::string> ProcessCollector::read(const std::string& path) const {
  std::string text;
  // A true result from readFile counts as failure. Reads are capped at kMaxProcFileBytes.
  if (fs_.readFile(path, kMaxProcFileBytes, &text)) return std::nullopt;
  return text;
}

std::vector<Desc> ProcessCollector::describe() const {
  std::vector<Desc> out;
  // An unusable root registers no names, which matches collect adding nothing in that case.
  if (!usable_) return out;
  for (const auto& s : kAll) out.push_back(Desc{s.name, s.help, s.type, {}});
  return out;
}

void ProcessCollector::collect(std::vector<pb::MetricFamily>* out) const {
  if (!usable_) return;
  struct stat st;
  // A vanished process directory ends the collect with no families.
  if (::stat(pidDir_.c_str(), &st) != 0) return;

  auto statText = read(pidDir_ + "/stat");
  if (auto ps = statText ? parseProcStat(*statText) : std::nullopt) {
    // Ticks become seconds: utime 250 plus stime 50 is 300 ticks, or 3 s.
    add(out, kCpu, static_cast<double>(ps->utime + ps->stime) / kTicksPerSecond);
    add(out, kVsize, static_cast<double>(ps->vsize));
    // rss is counted in pages: 100 pages of 4096 bytes give 409600 bytes.
    add(out, kRss, static_cast<double>(ps->rss) * static_cast<double>(pageSize_));
    auto top = read(root_ + "/stat");
    if (auto btime = top ? parseBootTime(*top) : std::nullopt) {
      // Boot time plus the start offset: btime 1000 and a starttime of 500 ticks give 1005 s since
      // the epoch.
      add(out, kStart,
          static_cast<double>(*btime) + static_cast<double>(ps->starttime) / kTicksPerSecond);
    }
  }

  std::string fdDir = pidDir_ + "/fd";
  // On the real filesystem, a positive size of the fd directory is taken as the count. Otherwise,
  // including when that size is zero, the entries are listed and counted.
  if (realProcfs_ && ::stat(fdDir.c_str(), &st) == 0 && st.st_size > 0) {
    add(out, kOpenFds, static_cast<double>(st.st_size));
  } else if (std::vector<std::string> names; fs_.listDir(fdDir, &names)) {
    add(out, kOpenFds, static_cast<double>(names.size()));
  }

  auto limitsText = read(pidDir_ + "/limits");
  if (auto l = limitsText ? parseLimits(*limitsText) : std::nullopt) {
    // Soft limits are reported, so an unlimited one shows as the largest uint64_t converted to
    // double.
    add(out, kMaxFds, static_cast<double>(l->openFiles));
    add(out, kVmax, static_cast<double>(l->addressSpace));
  }

  auto netText = read(pidDir_ + "/net/netstat");
  if (auto t = netText ? parseNetstat(*netText) : std::nullopt) {
    add(out, kNetIn, t->in);
    add(out, kNetOut, t->out);
  }
}
