/*
 * Tests three formatting helpers: quote escapes a string into a double-quoted literal, errnoText
 * gives the lower-case reason for an errno value, and durationText writes a duration as whole
 * seconds or as milliseconds.
 */
#include "format.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(QuoteTest, EscapesLikeADoubleQuotedLiteral) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"INFO", "\"INFO\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r", "\"\\n\\t\\r\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"grüße ✓", "\"grüße ✓\""},
      {"\xff", "\"\\xff\""},
      {"a\xc3", "\"a\\xc3\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // surrogate
      {"\xc2\x85", "\"\\u0085\""},              // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // tag character, a format character
      {" leading", "\" leading\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

}  // namespace

namespace {

// These are the reasons that follow the colon in messages such as "open conf.d/a.yml: no such file
// or directory".
TEST(ErrnoTextTest, LowerCaseReasons) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EISDIR), "is a directory");
  EXPECT_EQ(errnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
}

}  // namespace

namespace {

// The texts records carry: the accept loop's retry wait, a read's idle limit.
TEST(DurationTextTest, WholeSecondsOrMilliseconds) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds in;
    std::string want;
  };
  // A count that divides by 1000 is written in seconds and any other count in milliseconds. So
  // 1001 gives "1001ms", -2000 gives "-2s", and 0 gives "0s".
  const Case cases[] = {
      {milliseconds{0}, "0s"},
      {milliseconds{5}, "5ms"},
      {milliseconds{640}, "640ms"},
      {milliseconds{999}, "999ms"},
      {milliseconds{1000}, "1s"},
      {milliseconds{1001}, "1001ms"},
      {milliseconds{1500}, "1500ms"},
      {milliseconds{10000}, "10s"},
      {milliseconds{-250}, "-250ms"},
      {milliseconds{-2000}, "-2s"},
      {milliseconds{86400000}, "86400s"},
  };
  for (const Case& c : cases) EXPECT_EQ(durationText(c.in), c.want) << c.in.count();
}

}  // namespace
