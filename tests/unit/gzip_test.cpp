// Gzip: what zlib reads back is the body, and a reused compressor writes what a
// fresh one writes, even after a cut call.
#include "gzip.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "failing_allocations.h"
#include "gunzip.h"

namespace {

// Bytes that do not compress away: deflate has to emit many blocks for them.
std::string noise(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

std::string freshGzip(const std::string& in) {
  Gzip fresh;
  std::string out;
  EXPECT_FALSE(fresh.compress(in, &out));
  return out;
}

// One compressor through many calls writes, after what `out` held, exactly
// the member a fresh one writes for the same input: nothing of an earlier
// input carries over into a later one.
TEST(Gzip, ReusedWritesWhatAFreshOneWrites) {
  const std::vector<std::string> inputs = {
      "first body\n", "", std::string(100000, 'x'), noise(300000), "first body\n", "",
  };
  Gzip gzip;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& in : inputs) {
      std::string out = "keep";
      ASSERT_FALSE(gzip.compress(in, &out));
      ASSERT_EQ(out.substr(0, 4), "keep");
      // Compared whole: a failure should not print megabytes.
      EXPECT_TRUE(out.substr(4) == freshGzip(in)) << "input of " << in.size() << " bytes";
      EXPECT_TRUE(gunzip(out.substr(4)) == in) << "input of " << in.size() << " bytes";
    }
  }
}

// Text like an exposition's: long runs that repeat with small changes.
std::string exposition(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "# TYPE family_" + std::to_string(i % 37) + " gauge\nfamily_" + std::to_string(i % 37) +
         "{cohort=\"c" + std::to_string(i) + "\"} " + std::to_string(i * 7919 % 100003) + "\n";
  }
  s.resize(n);
  return s;
}

// Every size a body can have, across the edges of deflate's blocks and
// windows, in bytes that compress away and bytes that do not: what zlib's
// inflate reads back (header, CRC-32 and length checked) is the body.
TEST(Gzip, ZlibInflatesWhatItWritesForEverySize) {
  const size_t sizes[] = {0,     1,     2,     3,      4,      17,      255,          256,
                          1023,  3484,  4095,  4096,   16383,  32768,   32769,        65535,
                          65536, 65537, 99999, 300001, 555555, 1 << 20, (1 << 20) + 7};
  struct Kind {
    const char* name;
    std::string (*make)(size_t);
  };
  const Kind kinds[] = {{"noise", noise}, {"exposition", exposition}};
  Gzip gzip;
  for (const Kind& kind : kinds) {
    for (size_t size : sizes) {
      const std::string in = kind.make(size);
      std::string out;
      ASSERT_FALSE(gzip.compress(in, &out)) << kind.name << " of " << size << " bytes";
      EXPECT_TRUE(gunzip(out) == in) << kind.name << " of " << size << " bytes";
    }
  }
}

// A call that a failed allocation ends leaves its input in the compressor;
// the next call must start clean all the same.
TEST(Gzip, CallCutShortLeavesTheNextOneClean) {
  Gzip gzip;
  std::string warm;
  ASSERT_FALSE(gzip.compress("warm up", &warm));
  const std::string big = noise(4 << 20);
  std::string cut;
  failAllocationsAbove = 1 << 20;
  EXPECT_THROW(gzip.compress(big, &cut), std::bad_alloc);
  failAllocationsAbove = SIZE_MAX;
  std::string out;
  ASSERT_FALSE(gzip.compress("after the cut\n", &out));
  std::string plain = gunzip(out);
  EXPECT_TRUE(plain == "after the cut\n") << "a member of " << plain.size() << " bytes";
  EXPECT_TRUE(out == freshGzip("after the cut\n"));
}

}  // namespace
