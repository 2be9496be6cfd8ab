/*
 * Tests that GzipPool produces valid gzip output, adds it after what the output already holds, and
 * hands compressors back for reuse whether calls come one after another or at the same time.
 */
#include "gzip_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "gunzip.h"

namespace {

// Across calls that follow one another, the same compressor comes back each time, so idle() stays
// at 1.
TEST(GzipPool, ReusesResetCompressors) {
  GzipPool pool;
  const std::string inputs[] = {"first body\n", "", std::string(100000, 'x')};
  for (const std::string& in : inputs) {
    std::string out = "keep";
    ASSERT_FALSE(pool.compress(in, &out));
    ASSERT_EQ(out.substr(0, 4), "keep");
    EXPECT_EQ(gunzip(out.substr(4)), in);
    EXPECT_EQ(pool.idle(), 1u);
  }
}

// Four threads each compress their own length and letter fifty times. Afterwards between one and
// four compressors sit idle.
TEST(GzipPool, ConcurrentCallsEachGetACompressor) {
  GzipPool pool;
  std::vector<std::thread> threads;
  std::vector<std::string> outs(4);
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&pool, &outs, i] {
      for (int k = 0; k < 50; ++k) {
        outs[i].clear();
        ASSERT_FALSE(pool.compress(std::string(1000 + i, 'a' + i), &outs[i]));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i)
    EXPECT_EQ(gunzip(outs[i]), std::string(1000 + i, 'a' + i));
  EXPECT_GE(pool.idle(), 1u);
  EXPECT_LE(pool.idle(), outs.size());
}

}  // namespace
