// Cost of one scrape's work before compression: gather, then encode.
#include <benchmark/benchmark.h>

#include "exposition.h"
#include "metrics.h"

namespace {

struct Setup {
  std::unique_ptr<Registry> reg = newRegistry();
  std::unique_ptr<Metrics> m = newMetrics(*reg);
  Setup() {
    m->setBuildInfo("2024.04.05.06.07.08+gabcdef0", "abcdef0");
    LoadResult r;
    r.Config.Vaskory.Generation = 1712345678;
    r.SHA256 = "0123456789ab";
    r.Mtime = FileTime(std::chrono::seconds(1712345678));
    m->applyConfig(r, "file");
    m->markLoadSuccess();
  }
};

void BM_Gather(benchmark::State& state) {
  Setup s;
  for (auto _ : state) {
    std::vector<pb::MetricFamily> families;
    benchmark::DoNotOptimize(s.reg->gather(&families));
    benchmark::DoNotOptimize(families.data());
  }
}
BENCHMARK(BM_Gather);

void BM_GatherAndEncode(benchmark::State& state) {
  Setup s;
  auto format = static_cast<Format>(state.range(0));
  for (auto _ : state) {
    std::vector<pb::MetricFamily> families;
    (void)s.reg->gather(&families);
    std::string out;
    for (const auto& f : families) encodeFamily(f, format, &out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GatherAndEncode)
    ->Arg(static_cast<int>(Format::kText))
    ->Arg(static_cast<int>(Format::kDelimited));

void BM_FormatValue(benchmark::State& state) {
  double v = 1712345678;
  for (auto _ : state) {
    benchmark::DoNotOptimize(formatValue(v));
    v += 0.5;
  }
}
BENCHMARK(BM_FormatValue);

}  // namespace
