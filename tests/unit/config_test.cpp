/*
 * Checks validate on single fields of a Config: the defaults pass, march_interval must lie in
 * 1..3600, log_level must be one of four lowercase words, and listen_addr must split into host and
 * port. Each case compares the whole message, and validate reports only the first problem.
 */
#include "config.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// ---- validation -------------------------------------------------------------

std::string validation(const Config& c) {
  MaybeError err = validate(c);
  // An empty string stands for no error, so one table column holds both outcomes.
  return err ? err->message() : "";
}

TEST(Validate, DefaultsPass) { EXPECT_EQ(validation(defaultConfig()), ""); }

// The level must match exactly, case and whitespace included, and the message quotes it with
// escapes: a newline shows as \n, a quote as \" and a backslash as \\; INT64_MIN is printed whole.
TEST(Validate, MarchIntervalAndLogLevel) {
  struct Case {
    int64_t interval;
    std::string level;
    std::string want;
  } cases[] = {
      {1, "info", ""},
      {3600, "debug", ""},
      {60, "warn", ""},
      {60, "error", ""},
      {0, "info", "march_interval 0 outside 1..3600"},
      {3601, "info", "march_interval 3601 outside 1..3600"},
      {-5, "info", "march_interval -5 outside 1..3600"},
      {INT64_MIN, "info", "march_interval -9223372036854775808 outside 1..3600"},
      {0, "loud", "march_interval 0 outside 1..3600"},  // first problem only
      {60, "INFO", "log_level \"INFO\" not one of debug|info|warn|error"},
      {60, "Info", "log_level \"Info\" not one of debug|info|warn|error"},
      {60, " info", "log_level \" info\" not one of debug|info|warn|error"},
      {60, "info\n", "log_level \"info\\n\" not one of debug|info|warn|error"},
      {60, "", "log_level \"\" not one of debug|info|warn|error"},
      {60, "a\"b\\", "log_level \"a\\\"b\\\\\" not one of debug|info|warn|error"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Vaskory.MarchInterval = c.interval;
    cfg.Vaskory.LogLevel = c.level;
    EXPECT_EQ(validation(cfg), c.want) << c.interval << " " << c.level;
  }
}

// Generation, Cohort, Blocker and OhNo are not checked here: a negative generation and an empty
// cohort still pass.
TEST(Validate, UncheckedFields) {
  Config cfg;
  cfg.Vaskory.Generation = -1;
  cfg.Vaskory.Cohort = "";
  cfg.Vaskory.Blocker = cfg.Vaskory.OhNo = true;
  EXPECT_EQ(validation(cfg), "");
}

// A port must follow the last colon, though it may be empty or a name; a bracketed host may hold
// colons or be empty but must be followed directly by ":".
TEST(Validate, ListenAddr) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {":8903", ""},
      {"0.0.0.0:", ""},
      {"localhost:web", ""},
      {"[::1]:8903", ""},
      {"[]:1", ""},
      {"localhost", "listen_addr: address localhost: missing port in address"},
      {"[::1]", "listen_addr: address [::1]: missing port in address"},
      {"[::1", "listen_addr: address [::1: missing ']' in address"},
      {"::1", "listen_addr: address ::1: too many colons in address"},
      {"[::1]:80:90", "listen_addr: address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "listen_addr: address [::1]x:80: missing port in address"},
      {"a[b:80", "listen_addr: address a[b:80: unexpected '[' in address"},
      {"a]:80", "listen_addr: address a]:80: unexpected ']' in address"},
      {"[a[b]:80", "listen_addr: address [a[b]:80: unexpected '[' in address"},
      {"[ab]]:80", "listen_addr: address [ab]]:80: missing port in address"},
      {"[ab]:8]0", "listen_addr: address [ab]:8]0: unexpected ']' in address"},
      {"", "listen_addr: missing port in address"},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.Vaskory.ListenAddr = c.addr;
    EXPECT_EQ(validation(cfg), c.want) << c.addr;
  }
}

// inner() keeps the split error's own message, without the "listen_addr: " prefix.
TEST(Validate, ListenAddrErrorWrapsSplitError) {
  Config cfg;
  cfg.Vaskory.ListenAddr = "nope";
  MaybeError err = validate(cfg);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "listen_addr: address nope: missing port in address");
  ASSERT_NE(err->inner(), nullptr);
  EXPECT_EQ(err->inner()->message(), "address nope: missing port in address");
}

}  // namespace
