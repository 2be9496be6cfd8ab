// splitHostPort: the parts of good addresses and the exact text of each refusal;
// checkPort: which port texts may reach the lookup; isWildcardHost: every
// spelling of the unspecified address, and nothing else.
#include "host_port.h"

#include <gtest/gtest.h>

#include <string>

#include "format.h"

namespace {

TEST(SplitHostPort, Parts) {
  struct Case {
    std::string addr, host, port;
  } cases[] = {
      {"[::1]:8903", "::1", "8903"},
      {"0.0.0.0:8903", "0.0.0.0", "8903"},
      {":80", "", "80"},
      {"h:", "h", ""},
      {"[fe80::1%eth0]:9", "fe80::1%eth0", "9"},
      {"localhost:web", "localhost", "web"},
      {"[]:1", "", "1"},
  };
  for (const Case& c : cases) {
    std::string host = "x", port = "x";
    ASSERT_FALSE(splitHostPort(c.addr, &host, &port)) << c.addr;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(SplitHostPort, Refusals) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"localhost", "address localhost: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"::1", "address ::1: too many colons in address"},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "address [::1]x:80: missing port in address"},
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]:80", "address a]:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"[ab]]:80", "address [ab]]:80: missing port in address"},
      {"[ab]:8]0", "address [ab]:8]0: unexpected ']' in address"},
      {"", "missing port in address"},
  };
  for (const Case& c : cases) {
    std::string host = "untouched", port = "untouched";
    MaybeError err = splitHostPort(c.addr, &host, &port);
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err->message(), c.want);
    EXPECT_EQ(host, "untouched") << c.addr;
    EXPECT_EQ(port, "untouched") << c.addr;
  }
}

// Nothing that passes may reach the resolver as a number other than its
// own: glibc wraps numbers above 65535, cuts at a NUL, and reads blanks and
// a sign before digits.
TEST(CheckPort, OnlyPortsThatBindThemselvesPass) {
  using namespace std::string_literals;
  const std::string ok;
  struct Case {
    std::string port, want;
  } cases[] = {
      {"", ok},
      {"0", ok},
      {"38927", ok},
      {"65535", ok},
      {"0000000000000000000000065535", ok},
      {"http", ok},
      {"x11", ok},
      {"3com-tsmux", ok},
      {"65536", "port out of range"},
      {"104463", "port out of range"},
      {"4294967376", "port out of range"},
      {"18446744073709551696", "port out of range"},
      {"99999999999999999999999999999999999999999", "port out of range"},
      {"38927\0junk"s, "invalid port"},
      {"\0"s, "invalid port"},
      {" 38927", "invalid port"},
      {"38927 ", "invalid port"},
      {"\t80", "invalid port"},
      {"ht tp", "invalid port"},
      {"ht\x7fp", "invalid port"},
      {"ht\ntp", "invalid port"},
      {"+80", "invalid port"},
      {"+104463", "invalid port"},
      {"-1", "invalid port"},
      {"-http", "invalid port"},
  };
  for (const Case& c : cases) {
    MaybeError err = checkPort(c.port);
    EXPECT_EQ(err ? err->message() : ok, c.want) << quote(c.port);
  }
}

// Every text the resolver reads as 0.0.0.0 or :: is the wildcard, however it
// is written; a name, an IPv4-mapped address, or a text the resolver refuses
// is not.
TEST(IsWildcardHost, EverySpellingOfTheUnspecifiedAddress) {
  using namespace std::string_literals;
  struct Case {
    std::string host;
    bool wildcard;
  } cases[] = {
      {"", true},
      {"0.0.0.0", true},
      {"0", true},
      {"0.0", true},
      {"0.0.0", true},
      {"00.0.0.0", true},
      {"0.00.0.0", true},
      {"000000000000", true},
      {"0x0", true},
      {"0x00000000", true},
      {"::", true},
      {"::0", true},
      {"::0000", true},
      {"0::", true},
      {"0::0", true},
      {"0:0:0:0:0:0:0:0", true},
      {"0000:0000:0000:0000:0000:0000:0000:0000", true},
      {"::0.0.0.0", true},
      {"0:0:0:0:0:0:0.0.0.0", true},
      {"::%1", true},
      {"127.0.0.1", false},
      {"0.0.0.1", false},
      {"1", false},
      {"::1", false},
      {"::ffff:0.0.0.0", false},
      {"::00000", false},
      {"0.", false},
      {" 0.0.0.0", false},
      {"0.0.0.0 ", false},
      {"0.0.0.0x", false},
      {"0.0.0.0\0junk"s, false},
      {"localhost", false},
      {"zero", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isWildcardHost(c.host), c.wildcard) << quote(c.host);
  }
}

}  // namespace
