// The process collector over a proc tree staged in a fake file system, and over the real /proc.
#include "process_collector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "exposition.h"
#include "fake_file_system.h"

namespace {

namespace fs = std::filesystem;

using Values = std::map<std::string, double>;

// Collects once and maps each family's name to its single value, checking what holds for every
// family the collector gives: one sample, no labels, no creation time, and a snapshot that
// finishes without error. A family the collector leaves out is simply absent from the map, which
// is how the expectations below say that a file failed.
Values collectValues(const ProcessCollector& c) {
  Snapshot out;
  c.collect(&out);
  EXPECT_FALSE(out.finish());
  Values v;
  for (const auto& f : out.families()) {
    EXPECT_EQ(f.samples.size(), 1u);
    const Sample& m = f.samples[0];
    EXPECT_TRUE(m.labels.empty());
    EXPECT_FALSE(m.hasCreated) << f.name;
    v[std::string(f.name)] = m.value;
  }
  return v;
}

// The tree under tests/testdata/proc, as /proc of a fake file system: a
// plain directory tree, not a proc file system, so open descriptors are the
// fd directory's entries.
FakeFileSystem procTree() {
  FakeFileSystem tree;
  fs::path from = fs::path(TESTDATA_DIR) / "proc";
  tree.dirs["/proc"] = {};
  // Records each staged entry in its parent's listing, so listing /proc/42/fd gives exactly the
  // files staged there. A directory with no entries still gets an empty listing from the bare map
  // access below.
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    std::string path = "/proc/" + fs::relative(entry.path(), from).string();
    tree.dirs[fs::path(path).parent_path().string()].push_back(entry.path().filename());
    if (entry.is_directory()) {
      tree.dirs[path];
    } else {
      std::ostringstream text;
      text << std::ifstream(entry.path()).rdbuf();
      tree.files[path] = text.str();
    }
  }
  return tree;
}

// The fake's /proc, addressed as the collector's tree: by paths below it.
struct Proc {
  // Each Proc starts from a fresh copy of the staged tree, so one case's changes never reach
  // another.
  FakeFileSystem fs = procTree();
  void write(const std::string& rel, std::string text) {
    fs.files["/proc/" + rel] = std::move(text);
  }
  void remove(const std::string& rel) { fs.remove("/proc/" + rel); }
};

// The file-system type the fake reports when a case wants the collector to take /proc for a real
// proc file system.
constexpr int64_t kProcSuperMagic = 0x9fa0;
// Resident memory is counted in pages, so expectations scale by this host's page size: 2560 pages
// make 2560 × kPage bytes.
const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));
// The largest unsigned 64-bit value; as a double it rounds to 2 to the 64th, the value expected
// wherever a limit reads unlimited.
const double kUnlimited = 18446744073709551615.0;

// The nine values the staged tree yields when nothing is changed. Each case's expectation is this
// map with the families fed by its broken file removed or replaced.
Values fullFixture() {
  return {
      {"process_cpu_seconds_total", 4},
      {"process_open_fds", 4},
      {"process_max_fds", 1024},
      {"process_virtual_memory_bytes", 104857600},
      {"process_virtual_memory_max_bytes", kUnlimited},
      {"process_resident_memory_bytes", 2560 * kPage},
      {"process_start_time_seconds", 1700000123.45},
      {"process_network_receive_bytes_total", 1000},
      {"process_network_transmit_bytes_total", 2000},
  };
}

// Expected values for a case that loses the named families and keeps all the others.
Values without(std::initializer_list<const char*> names) {
  Values v = fullFixture();
  for (const char* n : names) v.erase(n);
  return v;
}

// Expected values for a case where one family reads differently and the rest stay as staged.
Values with(const char* name, double value) {
  Values v = fullFixture();
  v[name] = value;
  return v;
}

// The top stat of a large host: a line per CPU, and before the boot time
// an interrupt line with a count for each of thousands of interrupts, far
// longer than a read of a small host's file needs.
std::string largeHostStat() {
  std::string s = "cpu  100 0 100 1000 0 0 0 0 0 0\n";
  for (int i = 0; i < 256; ++i) {
    s.append("cpu").append(std::to_string(i)).append(" 100 0 100 1000 0 0 0 0 0 0\n");
  }
  s.append("intr 123456789");
  for (int i = 0; i < 8192; ++i) s.append(" ").append(std::to_string(i % 13 * 1000));
  // btime comes only after 257 CPU lines and 8192 interrupt counts. A collector that stopped
  // reading early would report no start time, while this case expects the full fixture.
  s.append("\nctxt 9876543\nbtime 1700000000\nprocesses 50\nprocs_running 2\n");
  return s;
}

// The families computed from the process's own stat file. The start time also needs the top stat's
// btime, which is why a broken top stat removes only that one family.
const std::initializer_list<const char*> kFromStat = {
    "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
    "process_start_time_seconds"};

// Each case breaks one file or directory in a fresh tree and expects only the families that file
// feeds to disappear.
TEST(ProcessCollector, EachFileFailsOnItsOwn) {
  struct Case {
    const char* what;
    std::function<void(Proc&)> change;
    Values want;
  };
  const Case cases[] = {
      {"complete tree", [](Proc&) {}, fullFixture()},
      {"no process directory", [](Proc& p) { p.remove("42"); }, {}},
      {"process directory without status",
       [](Proc& p) { p.fs.statErrors["/proc/42"] = "stat /proc/42: permission denied"; },
       {}},
      {"stat missing", [](Proc& p) { p.remove("42/stat"); }, without(kFromStat)},
      {"stat empty", [](Proc& p) { p.write("42/stat", ""); }, without(kFromStat)},
      {"stat short", [](Proc& p) { p.write("42/stat", "42 (x) S 1 2 3\n"); }, without(kFromStat)},
      {"stat without command end",
       [](Proc& p) {
         // Without parentheses around the command its end cannot be found, so none of the fields
         // after it can be counted.
         p.write("42/stat", "42 x S 1 42 42 0 -1 0 0 0 0 0 250 150 0 0 20 0 1 0 1 2 3\n");
       },
       without(kFromStat)},
      {"stat with a word for utime",
       [](Proc& p) {
         // A non-numeric utime spoils the whole stat line, not just the CPU time: all four stat
         // families go.
         p.write("42/stat", "42 (x) S 1 42 42 0 -1 0 0 0 0 0 lots 150 0 0 20 0 1 0 1 2 3\n");
       },
       without(kFromStat)},
      {"top stat missing", [](Proc& p) { p.remove("stat"); },
       without({"process_start_time_seconds"})},
      {"top stat without btime", [](Proc& p) { p.write("stat", "cpu 1 2 3\n"); },
       without({"process_start_time_seconds"})},
      {"top stat of a 256-CPU host", [](Proc& p) { p.write("stat", largeHostStat()); },
       fullFixture()},
      {"fd directory missing", [](Proc& p) { p.remove("42/fd"); }, without({"process_open_fds"})},
      {"fd directory empty", [](Proc& p) { p.fs.dirs["/proc/42/fd"] = {}; },
       with("process_open_fds", 0)},
      // A real proc file system gives the count of open descriptors as the
      // fd directory's size, without a listing; a size of 0 means it did not.
      {"proc file system: the fd directory's size",
       [](Proc& p) {
         p.fs.fsType = kProcSuperMagic;
         p.fs.sizes["/proc/42/fd"] = 7;
       },
       with("process_open_fds", 7)},
      {"proc file system without the fd directory's size",
       [](Proc& p) { p.fs.fsType = kProcSuperMagic; }, fullFixture()},
      {"another file system: the fd directory's size is not a count",
       [](Proc& p) { p.fs.sizes["/proc/42/fd"] = 4096; }, fullFixture()},
      {"limits missing", [](Proc& p) { p.remove("42/limits"); },
       without({"process_max_fds", "process_virtual_memory_max_bytes"})},
      {"limits line without columns",
       [](Proc& p) { p.write("42/limits", "Limit  Soft Limit  Hard Limit\nMax open files\n"); },
       without({"process_max_fds", "process_virtual_memory_max_bytes"})},
      {"limits value not a number",
       [](Proc& p) {
         p.write("42/limits",
                 "Limit  Soft  Hard\nMax open files            lots      4096    files\n");
       },
       without({"process_max_fds", "process_virtual_memory_max_bytes"})},
      {"open files unlimited",
       [](Proc& p) {
         p.write("42/limits",
                 "Limit                     Soft Limit           Hard Limit           Units\n"
                 "Max open files            unlimited            unlimited            files\n"
                 "Max address space         8589934592           unlimited            bytes\n");
       },
       [] {
         // Only the soft column is used. Open files soft unlimited gives kUnlimited, and the
         // address space soft value 8589934592 is reported even though its hard limit is
         // unlimited.
         Values v = with("process_max_fds", kUnlimited);
         v["process_virtual_memory_max_bytes"] = 8589934592;
         return v;
       }()},
      {"netstat missing", [](Proc& p) { p.remove("42/net/netstat"); },
       without({"process_network_receive_bytes_total", "process_network_transmit_bytes_total"})},
      {"netstat without IpExt",
       [](Proc& p) { p.write("42/net/netstat", "TcpExt: A B\nTcpExt: 1 2\n"); },
       [] {
         // A netstat with no IpExt section reads as zero traffic. In the next two cases, where the
         // IpExt values are short or absent, both families are dropped instead.
         Values v = with("process_network_receive_bytes_total", 0);
         v["process_network_transmit_bytes_total"] = 0;
         return v;
       }()},
      {"netstat values missing",
       [](Proc& p) { p.write("42/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 5\n"); },
       without({"process_network_receive_bytes_total", "process_network_transmit_bytes_total"})},
      {"netstat header alone",
       [](Proc& p) { p.write("42/net/netstat", "IpExt: InOctets OutOctets\n"); },
       without({"process_network_receive_bytes_total", "process_network_transmit_bytes_total"})},
  };
  // The collector is built after the change, so its first look at the root and its first read of
  // every file see the broken tree.
  for (const auto& c : cases) {
    Proc p;
    c.change(p);
    ProcessCollector pc("/proc", 42, p.fs);
    // describe lists all nine families whatever the case breaks, even when collect yields none.
    EXPECT_EQ(pc.describe().size(), 9u) << c.what;
    EXPECT_EQ(collectValues(pc), c.want) << c.what;
  }
}

// The boot time cannot change unless the wall clock is set, so it is read
// once; limits, descriptors and counters change at run time and are read
// on every collect.
TEST(ProcessCollector, BootTimeIsReadOnceTheRestOnEachCollect) {
  Proc p;
  // The boot clock always returns 0, so it never shows a step, and the top stat is not read again
  // after its first successful read.
  ProcessCollector pc("/proc", 42, p.fs, [] { return int64_t{0}; });
  EXPECT_EQ(collectValues(pc), fullFixture());

  // A later btime is staged, yet the start time below stays 1700000123.45: with the clock
  // unchanged, the boot time already held is kept.
  p.write("stat", "btime 1800000000\n");
  // utime 650 plus stime 150 make 800 ticks, expected as 8 CPU seconds. vsize 1 and rss 2560 feed
  // the memory families, and the start field 12345 is unchanged.
  p.write("42/stat", "42 (x) S 1 42 42 0 -1 0 0 0 0 0 650 150 0 0 20 0 1 0 12345 1 2560\n");
  p.write("42/limits",
          "Limit                     Soft Limit           Hard Limit           Units     \n"
          "Max open files            2048                 4096                 files     \n"
          "Max address space         unlimited            unlimited            bytes     \n");
  // A fifth descriptor entry, so the listing now counts 5.
  p.fs.dirs["/proc/42/fd"].push_back("4");
  p.write("42/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 1500 2500\n");
  Values changed = {
      {"process_cpu_seconds_total", 8},
      {"process_open_fds", 5},
      {"process_max_fds", 2048},
      {"process_virtual_memory_bytes", 1},
      {"process_virtual_memory_max_bytes", kUnlimited},
      {"process_resident_memory_bytes", 2560 * kPage},
      {"process_start_time_seconds", 1700000123.45},
      {"process_network_receive_bytes_total", 1500},
      {"process_network_transmit_bytes_total", 2500},
  };
  EXPECT_EQ(collectValues(pc), changed);
  EXPECT_EQ(collectValues(pc), changed);

  // Over three collects the top stat is read once, each process file once per collect, and the fd
  // directory is listed once per collect.
  std::map<std::string, int> wantReads = {
      {"/proc/stat", 1},
      {"/proc/42/stat", 3},
      {"/proc/42/limits", 3},
      {"/proc/42/net/netstat", 3},
  };
  EXPECT_EQ(p.fs.readsOf, wantReads);
  EXPECT_EQ(p.fs.listed.size(), 3u) << "the fd directory";
}

// A boot time that could not be had is not remembered as missing: the next
// collect tries again, and once it has it reads no more.
TEST(ProcessCollector, BootTimeNotHadIsReadAgain) {
  struct Case {
    const char* what;
    std::function<void(Proc&)> breakIt;
  };
  const Case cases[] = {
      {"missing", [](Proc& p) { p.remove("stat"); }},
      {"unreadable",
       [](Proc& p) { p.fs.readErrors["/proc/stat"] = "read /proc/stat: permission denied"; }},
      {"without btime", [](Proc& p) { p.write("stat", "cpu 1 2 3\n"); }},
      {"btime not a number", [](Proc& p) { p.write("stat", "btime soon\n"); }},
  };
  for (const auto& c : cases) {
    Proc p;
    // The staged top stat is kept so the case can restore it after breaking it.
    std::string good = p.fs.files.at("/proc/stat");
    c.breakIt(p);
    ProcessCollector pc("/proc", 42, p.fs, [] { return int64_t{0}; });
    // Each failed collect tries the top stat again and reports everything except the start time.
    EXPECT_EQ(collectValues(pc), without({"process_start_time_seconds"})) << c.what;
    EXPECT_EQ(collectValues(pc), without({"process_start_time_seconds"})) << c.what;

    p.fs.readErrors.clear();
    p.write("stat", good);
    EXPECT_EQ(collectValues(pc), fullFixture()) << c.what;
    EXPECT_EQ(collectValues(pc), fullFixture()) << c.what;
    // Two failed tries plus the one that succeeded make 3 reads; the fourth collect, with the boot
    // time now held, reads nothing.
    EXPECT_EQ(p.fs.readsOf["/proc/stat"], 3) << c.what;
  }
}

// The kernel's boot time is the wall clock less the time since boot, so it
// moves when the wall clock is set: a host without a clock of its own sets
// it from the network after the service started.
TEST(ProcessCollector, BootTimeIsReadAgainWhenTheWallClockWasSet) {
  struct Case {
    const char* what;
    int64_t step;      // of the wall clock at boot, in nanoseconds
    const char* stat;  // the top stat then
    double wantStart;
    int wantReads;
  };
  const Case cases[] = {
      // Not a step: the file is not read again, whatever it says now.
      {"clocks read apart", 400'000, "btime 1700003600\n", 1700000123.45, 1},
      {"set forward an hour", 3'600'000'000'000, "btime 1700003600\n", 1700003723.45, 2},
      {"set back two seconds", -2'000'000'000, "btime 1699999998\n", 1700000121.45, 2},
  };
  for (const auto& c : cases) {
    Proc p;
    // The boot instant by the wall clock, in nanoseconds. The first collect reads btime from the
    // staged top stat while this value is in place.
    int64_t atBoot = 1'700'000'000'000'000'000;
    ProcessCollector pc("/proc", 42, p.fs, [&atBoot] { return atBoot; });
    EXPECT_EQ(collectValues(pc)["process_start_time_seconds"], 1700000123.45) << c.what;

    // Moving this value makes the clock look stepped. Forward an hour: btime 1700003600 plus
    // 123.45 s gives 1700003723.45. Back two seconds: 1699999998 plus 123.45 gives 1700000121.45.
    // A 400,000 ns move changes nothing.
    atBoot += c.step;
    p.write("stat", c.stat);
    EXPECT_DOUBLE_EQ(collectValues(pc)["process_start_time_seconds"], c.wantStart) << c.what;
    EXPECT_DOUBLE_EQ(collectValues(pc)["process_start_time_seconds"], c.wantStart) << c.what;
    // The first collect reads once, and one more read follows only when a step was seen; the third
    // collect adds none.
    EXPECT_EQ(p.fs.readsOf["/proc/stat"], c.wantReads) << c.what;
  }
}

TEST(ProcessCollector, UnlimitedLimitIsWrittenAsTwoToTheSixtyFourth) {
  Proc p;
  ProcessCollector pc("/proc", 42, p.fs);
  Snapshot out;
  pc.collect(&out);
  ASSERT_FALSE(out.finish());
  std::string text;
  for (const auto& f : out.families()) {
    // Only this one family is encoded, in the text format, to see how the unlimited value is
    // printed.
    if (f.name == "process_virtual_memory_max_bytes") encodeFamily(f, Format::kText, &text);
  }
  EXPECT_NE(text.find("process_virtual_memory_max_bytes 1.8446744073709552e+19\n"),
            std::string::npos)
      << text;
}

TEST(ProcessCollector, UnusableRootYieldsNothingEver) {
  struct Case {
    const char* what;
    const char* root;
    std::function<void(Proc&)> change;
  };
  const Case cases[] = {
      {"missing", "/nowhere", [](Proc&) {}},
      {"a file", "/proc/stat", [](Proc&) {}},
      {"on a file system that cannot be told", "/proc", [](Proc& p) { p.fs.fsType.reset(); }},
  };
  for (const auto& c : cases) {
    Proc p;
    c.change(p);
    // The root is judged once, at construction: a missing path, a regular file, or a file system
    // whose type cannot be told leaves nothing to describe or collect.
    ProcessCollector pc(c.root, 42, p.fs);
    EXPECT_TRUE(pc.describe().empty()) << c.what;
    EXPECT_TRUE(collectValues(pc).empty()) << c.what;
  }
  // Appearing later does not revive it.
  Proc p;
  ProcessCollector late("/later", 42, p.fs);
  // The link makes /later lead to the staged /proc, but only a collector built after the link sees
  // a usable root.
  p.fs.links["/later"] = "/proc";
  EXPECT_TRUE(collectValues(late).empty());
  EXPECT_FALSE(collectValues(ProcessCollector("/later", 42, p.fs)).empty()) << "a usable root";
}

TEST(ProcessCollectorReal, OwnProcess) {
  ProcessCollector pc("/proc", ::getpid());
  Values v = collectValues(pc);
  ASSERT_EQ(v.size(), 9u);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The reported maximum is the soft open-files limit, with RLIM_INFINITY mapped to 2 to the 64th
  // as in the staged cases.
  double wantMax = lim.rlim_cur == RLIM_INFINITY ? kUnlimited : static_cast<double>(lim.rlim_cur);
  EXPECT_EQ(v["process_max_fds"], wantMax);
  EXPECT_GE(v["process_open_fds"], 3);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  EXPECT_GT(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  double now = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  // Tolerant: boot-time rounding and a slow start.
  EXPECT_LE(v["process_start_time_seconds"], now + 2);
  EXPECT_GT(v["process_start_time_seconds"], now - 3600);
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
}

}  // namespace
