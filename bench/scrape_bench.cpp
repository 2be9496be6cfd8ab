// Cost of one scrape's work in-process: gather, encode, and the whole
// /metrics handler, with the heap allocations each iteration makes (this
// binary counts every malloc, calloc and realloc; exact, not sampled).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>

#include "exposition.h"
#include "metrics.h"
#include "metrics_handler.h"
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
    LoadResult r;
    r.Config.Vaskory.Generation = 1712345678;
    r.SHA256 = "0123456789ab";
    r.Mtime = FileTime(std::chrono::seconds(1712345678));
    (void)m->applyConfig(r, "file");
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

// The handler as the server calls it: a plain scrape, gzip, delimited.
void BM_Handler(benchmark::State& state) {
  Setup s;
  MetricsHandler handler(*s.reg);
  HttpRequest req{"GET", "/metrics", {}};
  if (state.range(0) == 1) req.headers.emplace_back("Accept-Encoding", "gzip");
  if (state.range(0) == 2) {
    req.headers.emplace_back(
        "Accept",
        "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
        "encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3");
  }
  (void)handler.serve(req);  // the compressor pool's first member
  AllocationCount count(state);
  for (auto _ : state) {
    HttpResponse res = handler.serve(req);
    benchmark::DoNotOptimize(res.body.data());
  }
}
BENCHMARK(BM_Handler)->ArgName("plain0_gzip1_delimited2")->Arg(0)->Arg(1)->Arg(2);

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
