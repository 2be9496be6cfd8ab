#include "process_collector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "exposition.h"

namespace fs = std::filesystem;

namespace {

using Values = std::map<std::string, double>;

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

class ProcFixture : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("vk-proc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::copy(fs::path(TESTDATA_DIR) / "proc", root_, fs::copy_options::recursive);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel, std::ios::trunc) << text;
  }
  void remove(const std::string& rel) { fs::remove_all(root_ / rel); }

  fs::path root_;
};

const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));
const double kUnlimited = 18446744073709551615.0;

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

Values without(std::initializer_list<const char*> names) {
  Values v = fullFixture();
  for (const char* n : names) v.erase(n);
  return v;
}

Values with(const char* name, double value) {
  Values v = fullFixture();
  v[name] = value;
  return v;
}

const std::initializer_list<const char*> kFromStat = {
    "process_cpu_seconds_total", "process_virtual_memory_bytes", "process_resident_memory_bytes",
    "process_start_time_seconds"};

TEST_F(ProcFixture, EachFileFailsOnItsOwn) {
  struct Case {
    const char* what;
    std::function<void(ProcFixture*)> change;
    Values want;
  };
  const Case cases[] = {
      {"complete tree", [](ProcFixture*) {}, fullFixture()},
      {"no process directory", [](ProcFixture* f) { f->remove("42"); }, {}},
      {"stat missing", [](ProcFixture* f) { f->remove("42/stat"); }, without(kFromStat)},
      {"stat empty", [](ProcFixture* f) { f->write("42/stat", ""); }, without(kFromStat)},
      {"stat short", [](ProcFixture* f) { f->write("42/stat", "42 (x) S 1 2 3\n"); },
       without(kFromStat)},
      {"stat without command end",
       [](ProcFixture* f) {
         f->write("42/stat", "42 x S 1 42 42 0 -1 0 0 0 0 0 250 150 0 0 20 0 1 0 1 2 3\n");
       },
       without(kFromStat)},
      {"stat with a word for utime",
       [](ProcFixture* f) {
         f->write("42/stat", "42 (x) S 1 42 42 0 -1 0 0 0 0 0 lots 150 0 0 20 0 1 0 1 2 3\n");
       },
       without(kFromStat)},
      {"top stat missing", [](ProcFixture* f) { f->remove("stat"); },
       without({"process_start_time_seconds"})},
      {"top stat without btime", [](ProcFixture* f) { f->write("stat", "cpu 1 2 3\n"); },
       without({"process_start_time_seconds"})},
      {"fd directory missing", [](ProcFixture* f) { f->remove("42/fd"); },
       without({"process_open_fds"})},
      {"fd directory empty",
       [](ProcFixture* f) {
         f->remove("42/fd");
         fs::create_directory(f->root_ / "42/fd");
       },
       with("process_open_fds", 0)},
      {"limits missing", [](ProcFixture* f) { f->remove("42/limits"); },
       without({"process_max_fds", "process_virtual_memory_max_bytes"})},
      {"limits line without columns",
       [](ProcFixture* f) {
         f->write("42/limits", "Limit  Soft Limit  Hard Limit\nMax open files\n");
       },
       without({"process_max_fds", "process_virtual_memory_max_bytes"})},
      {"limits value not a number",
       [](ProcFixture* f) {
         f->write("42/limits",
                  "Limit  Soft  Hard\nMax open files            lots      4096    files\n");
       },
       without({"process_max_fds", "process_virtual_memory_max_bytes"})},
      {"open files unlimited",
       [](ProcFixture* f) {
         f->write("42/limits",
                  "Limit                     Soft Limit           Hard Limit           Units\n"
                  "Max open files            unlimited            unlimited            files\n"
                  "Max address space         8589934592           unlimited            bytes\n");
       },
       [] {
         Values v = with("process_max_fds", kUnlimited);
         v["process_virtual_memory_max_bytes"] = 8589934592;
         return v;
       }()},
      {"netstat missing", [](ProcFixture* f) { f->remove("42/net/netstat"); },
       without({"process_network_receive_bytes_total", "process_network_transmit_bytes_total"})},
      {"netstat without IpExt",
       [](ProcFixture* f) { f->write("42/net/netstat", "TcpExt: A B\nTcpExt: 1 2\n"); },
       [] {
         Values v = with("process_network_receive_bytes_total", 0);
         v["process_network_transmit_bytes_total"] = 0;
         return v;
       }()},
      {"netstat values missing",
       [](ProcFixture* f) { f->write("42/net/netstat", "IpExt: InOctets OutOctets\nIpExt: 5\n"); },
       without({"process_network_receive_bytes_total", "process_network_transmit_bytes_total"})},
      {"netstat header alone",
       [](ProcFixture* f) { f->write("42/net/netstat", "IpExt: InOctets OutOctets\n"); },
       without({"process_network_receive_bytes_total", "process_network_transmit_bytes_total"})},
  };
  for (const auto& c : cases) {
    SetUp();
    c.change(this);
    ProcessCollector pc(root_.string(), 42);
    EXPECT_EQ(pc.describe().size(), 9u) << c.what;
    EXPECT_EQ(collectValues(pc), c.want) << c.what;
  }
}

TEST_F(ProcFixture, UnlimitedLimitIsWrittenAsTwoToTheSixtyFourth) {
  ProcessCollector pc(root_.string(), 42);
  Snapshot out;
  pc.collect(&out);
  ASSERT_FALSE(out.finish());
  std::string text;
  for (const auto& f : out.families()) {
    if (f.name == "process_virtual_memory_max_bytes") encodeFamily(f, Format::kText, &text);
  }
  EXPECT_NE(text.find("process_virtual_memory_max_bytes 1.8446744073709552e+19\n"),
            std::string::npos)
      << text;
}

TEST_F(ProcFixture, UnusableRootYieldsNothingEver) {
  struct Case {
    const char* what;
    fs::path root;
  };
  const Case cases[] = {
      {"missing", root_ / "nowhere"},
      {"a file", root_ / "stat"},
  };
  for (const auto& c : cases) {
    ProcessCollector pc(c.root.string(), 42);
    EXPECT_TRUE(pc.describe().empty()) << c.what;
    EXPECT_TRUE(collectValues(pc).empty()) << c.what;
  }
  // Appearing later does not revive it.
  ProcessCollector late((root_ / "later").string(), 42);
  fs::copy(root_, root_.string() + "-copy", fs::copy_options::recursive);
  fs::rename(root_.string() + "-copy", root_ / "later");
  EXPECT_TRUE(collectValues(late).empty());
}

TEST(ProcessCollectorReal, OwnProcess) {
  ProcessCollector pc("/proc", ::getpid());
  Values v = collectValues(pc);
  ASSERT_EQ(v.size(), 9u);
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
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
