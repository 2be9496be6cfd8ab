/*
 * Checks boundErrorText, which shortens error text to a byte bound. When the text has a list of
 * errors under a head, it keeps the head and whole listed errors, then ends with "... and N more
 * errors". N adds any count that is already summarised. Text with no list is cut to its start plus
 * "...", never inside a UTF-8 character. The table pins exact cuts with byte counts, and the
 * second test checks a decoder-sized list against kMaxLoggedErrorBytes.
 */
#include "error_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// "\n  line N: eN" for each N in [from, to): 15 bytes each for two-digit N.
std::string entries(int from, int to) {
  std::string out;
  for (int n = from; n < to; ++n)
    out += "\n  line " + std::to_string(n) + ": e" + std::to_string(n);
  return out;
}

const std::string kHead = "f.yml: yaml: unmarshal errors:";  // 30 bytes

TEST(BoundErrorText, CutsBeforeAListedErrorAndCountsWhatIsCut) {
  struct Case {
    const char* name;
    std::string text;
    size_t bound;
    std::string want;
  } cases[] = {
      {"short text untouched", kHead + entries(10, 13), 200, kHead + entries(10, 13)},
      {"exactly the bound untouched", kHead + entries(10, 13), 30 + 3 * 15,
       kHead + entries(10, 13)},
      // 30 + 2 * 15 + 24 ("\n  ... and 2 more errors") = 84.
      {"cut at an error boundary", kHead + entries(10, 14), 84,
       kHead + entries(10, 12) + "\n  ... and 2 more errors"},
      {"one byte short cuts one more", kHead + entries(10, 14), 83,
       kHead + entries(10, 11) + "\n  ... and 3 more errors"},
      {"already summarised tail merged", kHead + entries(10, 14) + "\n  ... and 95 more errors", 85,
       kHead + entries(10, 12) + "\n  ... and 97 more errors"},
      {"the count's width is part of the fit",
       kHead + entries(10, 14) + "\n  ... and 9 more errors", 84,
       kHead + entries(10, 11) + "\n  ... and 12 more errors"},
      {"nothing listed fits: only the summary", kHead + entries(10, 14), 60,
       kHead + "\n  ... and 4 more errors"},
      {"no list: head and dots", std::string(100, 'x'), 10, std::string(7, 'x') + "..."},
      {"no list: never inside a character", "ab\xC3\xA9\xC3\xA9xxxxx", 8, "ab\xC3\xA9..."},
      {"a tail that only looks like a summary stays an error",
       kHead + entries(10, 14) + "\n  ... and x more errors", 84,
       kHead + entries(10, 12) + "\n  ... and 2 more errors"},
  };
  for (const Case& c : cases) {
    std::string got = boundErrorText(c.text, c.bound);
    EXPECT_EQ(got, c.want) << c.name;
    // Text within the bound is covered by the equality check, so the size check applies only when
    // a cut was needed.
    if (c.text.size() > c.bound) {
      EXPECT_LE(got.size(), c.bound) << c.name;
    }
  }
}

TEST(BoundErrorText, ADecoderSizedListFitsTheLogBound) {
  // About what the decoder lists before it only counts: 1 MiB of errors.
  std::string text = kHead;
  int listed = 0;
  // One five-digit entry per pass until the text reaches 1 MiB; listed counts them.
  for (; text.size() < (size_t{1} << 20); ++listed) text += entries(10000 + listed, 10001 + listed);
  text += "\n  ... and 33183 more errors";
  std::string got = boundErrorText(text, kMaxLoggedErrorBytes);
  ASSERT_LE(got.size(), kMaxLoggedErrorBytes);
  // The cut must land close to the bound, not well short of it.
  EXPECT_GT(got.size(), kMaxLoggedErrorBytes - 64);
  size_t kept = 0;
  for (size_t at = got.find("\n  line "); at != std::string::npos;
       at = got.find("\n  line ", at + 1)) {
    ++kept;
  }
  // The final count is the listed entries that were dropped plus the 33183 already summarised.
  EXPECT_TRUE(
      got.ends_with("\n  ... and " + std::to_string(listed - kept + 33183) + " more errors"))
      << got.substr(got.size() - 80);
}

}  // namespace
