// Cost of one scrape's work in-process: gather, encode, the whole /metrics
// handler, and the process collector over proc trees of small and large
// hosts, with the heap allocations each iteration makes (this binary counts
// every malloc, calloc and realloc; exact, not sampled).
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exposition.h"
#include "file_system.h"
#include "metrics.h"
#include "metrics_handler.h"
#include "process_collector.h"
#include "process_registry.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// Interposed for this binary alone: every heap allocation, operator new's
// and the C library's own included, is counted and then made by the C
// library's allocator as usual (its free releases them).
extern "C" {
void* __libc_malloc(size_t n);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* p, size_t n);

void* malloc(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}

namespace {

struct Setup {
  std::unique_ptr<Registry> reg = newRegistry();
  std::unique_ptr<Metrics> m = newMetrics(*reg);
  Setup() {
    // Fixed UTF-8 label values, which neither call can refuse.
    (void)m->setBuildInfo("2024.04.05.06.07.08+gabcdef0", "abcdef0");
    AppliedConfig c;
    c.generation = 1712345678;
    c.cohort = "default";
    c.digest = "0123456789ab";
    c.source = "file";
    c.marchInterval = 60;
    c.fileTime = FileTime{1712345678, 0};
    (void)m->applyConfig(c);
    m->markLoadSuccess();
  }
};

// Allocations per iteration, as a counter beside the time.
class AllocationCount {
 public:
  explicit AllocationCount(benchmark::State& state)
      : state_(state), start_(allocations.load(std::memory_order_relaxed)) {}
  ~AllocationCount() {
    double n = static_cast<double>(allocations.load(std::memory_order_relaxed) - start_);
    state_.counters["allocs"] = benchmark::Counter(n, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  uint64_t start_;
};

void BM_Gather(benchmark::State& state) {
  Setup s;
  AllocationCount count(state);
  for (auto _ : state) {
    Snapshot snap;
    benchmark::DoNotOptimize(s.reg->gather(&snap));
    benchmark::DoNotOptimize(snap.families().data());
  }
}
BENCHMARK(BM_Gather);

void BM_GatherAndEncode(benchmark::State& state) {
  Setup s;
  auto format = static_cast<Format>(state.range(0));
  AllocationCount count(state);
  for (auto _ : state) {
    Snapshot snap;
    (void)s.reg->gather(&snap);
    std::string out;
    for (const auto& f : snap.families()) encodeFamily(f, format, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GatherAndEncode)
    ->Arg(static_cast<int>(Format::kText))
    ->Arg(static_cast<int>(Format::kDelimited))
    ->Arg(static_cast<int>(Format::kProtoText));

// The Accept headers a Prometheus server sends: by default (text wins, as
// the service offers no OpenMetrics), and with protobuf negotiation on
// (delimited wins). bench/scrape_cost.py sends the same.
constexpr const char* kPrometheusAccept =
    "application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
    "application/openmetrics-text;version=0.0.1;q=0.5,"
    "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,"
    "text/plain;version=0.0.4;q=0.3,*/*;q=0.2";
constexpr const char* kPrometheusProtoAccept =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
    "encoding=delimited;q=0.5,application/openmetrics-text;version=1.0.0;q=0.4,"
    "application/openmetrics-text;version=0.0.1;q=0.3,"
    "text/plain;version=0.0.4;q=0.2,*/*;q=0.1";

// The handler as the server calls it: a plain scrape, gzip, delimited, and
// the two scrapes of a Prometheus server (both with gzip).
void BM_Handler(benchmark::State& state) {
  Setup s;
  MetricsHandler handler(*s.reg);
  HttpRequest req{"GET", "/metrics", {}};
  int64_t kind = state.range(0);
  if (kind == 1 || kind >= 3) req.headers.emplace_back("Accept-Encoding", "gzip");
  if (kind == 2) {
    req.headers.emplace_back(
        "Accept",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
        "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3");
  }
  if (kind == 3) req.headers.emplace_back("Accept", kPrometheusAccept);
  if (kind == 4) req.headers.emplace_back("Accept", kPrometheusProtoAccept);
  (void)handler.serve(req);  // the compressor pool's first member
  AllocationCount count(state);
  for (auto _ : state) {
    HttpResponse res = handler.serve(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_Handler)
    ->ArgName("plain0_gzip1_delimited2_prometheus3_prometheusproto4")
    ->DenseRange(0, 4);

// One text exposition of the metric set, as a scrape's body.
std::string exposition() {
  Setup s;
  Snapshot snap;
  (void)s.reg->gather(&snap);
  std::string out;
  for (const auto& f : snap.families()) encodeFamily(f, Format::kText, &out);
  return out;
}

// The gzip member of `in` from a zlib compressor made once and reset for
// each call, as the handler once kept it; the output buffer is reused.
class ZlibReused {
 public:
  explicit ZlibReused(int level) {
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ZlibReused(const ZlibReused&) = delete;
  ZlibReused& operator=(const ZlibReused&) = delete;
  ~ZlibReused() {
    if (ok_) deflateEnd(&z_);
  }
  size_t compress(const std::string& in, std::string* out) {
    if (!ok_ || deflateReset(&z_) != Z_OK) return 0;
    out->resize(deflateBound(&z_, in.size()));
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    z_.next_out = reinterpret_cast<Bytef*>(out->data());
    z_.avail_out = static_cast<uInt>(out->size());
    if (deflate(&z_, Z_FINISH) != Z_STREAM_END) return 0;
    return out->size() - z_.avail_out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// The same with libdeflate's whole-buffer compressor, made once.
class Libdeflate {
 public:
  explicit Libdeflate(int level) : c_(libdeflate_alloc_compressor(level)) {}
  Libdeflate(const Libdeflate&) = delete;
  Libdeflate& operator=(const Libdeflate&) = delete;
  ~Libdeflate() { libdeflate_free_compressor(c_); }
  size_t compress(const std::string& in, std::string* out) {
    if (c_ == nullptr) return 0;
    out->resize(libdeflate_gzip_compress_bound(c_, in.size()));
    return libdeflate_gzip_compress(c_, in.data(), in.size(), out->data(), out->size());
  }

 private:
  libdeflate_compressor* c_;
};

// One gzip member of a real exposition body per iteration; "bytes" is the
// member's size. What chose the handler's library and level (gzip.cpp).
template <class Compressor>
void BM_Compress(benchmark::State& state) {
  const std::string in = exposition();
  Compressor c(static_cast<int>(state.range(0)));
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    n = c.compress(in, &out);
    benchmark::DoNotOptimize(out.data());
  }
  if (n == 0) state.SkipWithError("compression failed");
  state.counters["in"] = static_cast<double>(in.size());
  state.counters["bytes"] = static_cast<double>(n);
}
BENCHMARK_TEMPLATE(BM_Compress, ZlibReused)->ArgName("level")->Arg(1)->Arg(4)->Arg(6);
BENCHMARK_TEMPLATE(BM_Compress, Libdeflate)->ArgName("level")->Arg(1)->Arg(4)->Arg(6);

// A proc tree in memory, so that a collect's cost can be compared between
// hosts of any size on one machine, the kernel's share left out.
class StagedProc : public FileSystem {
 public:
  static constexpr pid_t kPid = 4242;

  explicit StagedProc(int cpus) {
    dirs_ = {"/proc", "/proc/4242", "/proc/4242/fd", "/proc/4242/net"};
    files_["/proc/stat"] = hostStat(cpus, 400 + cpus * 16);
    files_["/proc/4242/stat"] =
        "4242 (tq-vaskory) S 1 4242 4242 0 -1 4194560 1200 0 0 0 250 150 0 0 20 0 6 0 12345 "
        "104857600 2560 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0 0 0 0 0 "
        "0 0 0 0\n";
    files_["/proc/4242/limits"] = kLimits;
    files_["/proc/4242/net/netstat"] = netstat();
  }
  size_t topStatBytes() const { return files_.at("/proc/stat").size(); }

  MaybeError readFileAs(const std::string& path, const std::string& shown, size_t,
                        std::string* out) override {
    auto it = files_.find(path);
    if (it == files_.end()) return Error("open " + shown + ": no such file or directory");
    *out = it->second;
    return std::nullopt;
  }
  MaybeError statusAs(const std::string& path, const std::string& shown, FileStatus* out) override {
    bool dir = dirs_.contains(path);
    if (!dir && !files_.contains(path)) return Error("stat " + shown + ": no such file");
    // A proc file system's fd directory: its size is the count of descriptors.
    *out = FileStatus{{}, dir, dir ? 8 : 0};
    return std::nullopt;
  }
  bool fileSystemType(const std::string&, int64_t* type) override {
    *type = 0x9fa0;
    return true;
  }
  bool listDir(const std::string&, std::vector<std::string>*) override { return false; }
  bool realPath(const std::string& path, std::string* out) override {
    *out = path;
    return true;
  }

 private:
  // The shape of a real one: a line per CPU, and an interrupt line with a
  // count for every interrupt number, most of them 0.
  static std::string hostStat(int cpus, int interrupts) {
    std::string s = "cpu  291212 28136 101626 37568 627 0 694 0 0 0\n";
    for (int i = 0; i < cpus; ++i) {
      s.append("cpu")
          .append(std::to_string(i))
          .append(" 144425 15264 49174 20667 192 0 173 0 0 0\n");
    }
    s += "intr 2112122";
    for (int i = 0; i < interrupts; ++i)
      s.append(" ").append(i % 7 ? "0" : std::to_string(i * 977));
    s += "\nctxt 4176043\nbtime 1700000000\nprocesses 12826\nprocs_running 2\n"
         "procs_blocked 0\nsoftirq 1580853 7 326102 2 141839 14 0 9498 519540 0 583851\n";
    return s;
  }
  static std::string netstat() {
    std::string names = "TcpExt:", values = "TcpExt:";
    for (int i = 0; i < 120; ++i) {
      names.append(" TcpField").append(std::to_string(i));
      values.append(" ").append(std::to_string(i * 31));
    }
    return names.append("\n").append(values).append(
        "\nIpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts "
        "OutBcastPkts InOctets OutOctets InMcastOctets OutMcastOctets InBcastOctets "
        "OutBcastOctets InCsumErrors InNoECTPkts InECT1Pkts InECT0Pkts InCEPkts "
        "ReasmOverlaps\nIpExt: 0 0 0 2 0 0 3402935449 2958415264 0 80 0 0 0 471303 0 0 0 0\n");
  }

  static constexpr const char* kLimits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max file size             unlimited            unlimited            bytes     \n"
      "Max data size             unlimited            unlimited            bytes     \n"
      "Max stack size            8388608              unlimited            bytes     \n"
      "Max core file size        0                    unlimited            bytes     \n"
      "Max resident set          unlimited            unlimited            bytes     \n"
      "Max processes             96352                96352                processes \n"
      "Max open files            20000                20000                files     \n"
      "Max locked memory         8388608              8388608              bytes     \n"
      "Max address space         unlimited            unlimited            bytes     \n"
      "Max file locks            unlimited            unlimited            locks     \n"
      "Max pending signals       96352                96352                signals   \n"
      "Max msgqueue size         819200               819200               bytes     \n"
      "Max nice priority         0                    0                    \n"
      "Max realtime priority     0                    0                    \n"
      "Max realtime timeout      unlimited            unlimited            us        \n";

  std::set<std::string> dirs_;
  std::map<std::string, std::string> files_;
};

// One collect after the first (the service's every scrape but one) from a
// host of range(0) CPUs; /proc/stat grows with them.
void BM_CollectStaged(benchmark::State& state) {
  StagedProc proc(static_cast<int>(state.range(0)));
  ProcessCollector collector("/proc", StagedProc::kPid, proc);
  {
    Snapshot first;
    collector.collect(&first);
  }
  AllocationCount count(state);
  for (auto _ : state) {
    Snapshot snap;
    collector.collect(&snap);
    benchmark::DoNotOptimize(snap.families().data());
  }
  state.counters["stat_bytes"] = static_cast<double>(proc.topStatBytes());
}
BENCHMARK(BM_CollectStaged)->ArgName("cpus")->Arg(2)->Arg(256);

void BM_FormatValue(benchmark::State& state) {
  double v = 1712345678;
  char buf[kValueTextMax];
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatValueTo(v, buf));
    v += 0.5;
  }
}
BENCHMARK(BM_FormatValue);

}  // namespace
