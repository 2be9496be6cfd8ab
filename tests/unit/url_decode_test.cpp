/*
 * Checks percentDecode against a table of inputs: hex escapes in either letter case, optional
 * plus-to-space, raw bytes including NUL and 0xff, and malformed or truncated escapes that must
 * return false.
 */
#include "url_decode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PercentDecode, EscapesAndPlus) {
  struct Case {
    std::string in;
    bool plusAsSpace;
    bool ok;
    std::string want;
  } cases[] = {
      {"", false, true, ""},
      {"/metrics", false, true, "/metrics"},
      {"%41%4a%4A", false, true, "AJJ"},
      {"%2F%2e%25", false, true, "/.%"},
      {"%00%ff", false, true, std::string("\0\xff", 2)},
      {"a+b%2B", true, true, "a b+"},
      {"a+b%2B", false, true, "a+b+"},
      {"%", false, false, ""},
      {"a%4", false, false, ""},
      {"%4g", false, false, ""},
      {"%g4", false, false, ""},
      {"%%41", false, false, ""},
      {"% 41", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Prefilled so that a success which never writes out shows up as a mismatch; on failure the
    // output is not checked at all.
    std::string out = "left over";
    EXPECT_EQ(percentDecode(c.in, c.plusAsSpace, &out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, c.want);
    }
  }
}

}  // namespace
