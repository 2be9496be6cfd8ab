/*
 * Checks parseArgs on a table of argument lists and usageText on one program name. Each row gives
 * the arguments, the expected outcome, the exact error text and the three options. The rows fix
 * the flag grammar: one or two dashes, a value after "=" or in the next argument for text options,
 * a boolean value only after "=", the last repeat wins, and parsing stops at the first argument
 * that is not a flag, at "-" and at "--".
 */
#include "cli.h"

#include <gtest/gtest.h>

namespace {

// One row of the table; args start with the first flag, as the rows show, so no program name is
// passed to parseArgs.
struct Case {
  std::vector<std::string_view> args;
  ParsedArgs::Outcome outcome;
  std::string error;
  std::string configPath;
  std::string checkPath;
  bool showVersion;
};

// The configPath that kOk rows expect when no -config is given; the usage text below quotes the
// same default.
constexpr const char* kDefaultPath = "/etc/tq-vaskory/tq-vaskory.yml";

class ParseArgsTest : public testing::TestWithParam<Case> {};

TEST_P(ParseArgsTest, Parses) {
  const Case& c = GetParam();
  ParsedArgs r = parseArgs(c.args);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.error, c.error);
  // Only kOk rows have options worth comparing; help and error rows are checked by outcome and
  // error text alone.
  if (c.outcome == ParsedArgs::kOk) {
    EXPECT_EQ(r.options.configPath, c.configPath);
    EXPECT_EQ(r.options.checkPath, c.checkPath);
    EXPECT_EQ(r.options.showVersion, c.showVersion);
  }
}

const auto kOk = ParsedArgs::kOk;
const auto kErr = ParsedArgs::kError;
const auto kHelp = ParsedArgs::kHelp;

// Rows of note: "-check-config=" or an empty next argument leaves checkPath empty, "-version=true
// -version=0" ends false because the last value wins, and an unknown "--Config" is reported with a
// single dash.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseArgsTest,
    testing::Values(
        Case{{}, kOk, "", kDefaultPath, "", false},
        Case{{"-config", "a.yml"}, kOk, "", "a.yml", "", false},
        Case{{"--config", "a.yml"}, kOk, "", "a.yml", "", false},
        Case{{"--config=a.yml"}, kOk, "", "a.yml", "", false},
        Case{{"-config=a=b"}, kOk, "", "a=b", "", false},
        Case{{"-config="}, kOk, "", "", "", false},
        // A text option takes the next argument whatever it looks like.
        Case{{"-config", "-version"}, kOk, "", "-version", "", false},
        Case{{"-config", "a", "-config", "b"}, kOk, "", "b", "", false},
        Case{{"-check-config", "x.yml", "-config", "c.yml"}, kOk, "", "c.yml", "x.yml", false},
        Case{{"-check-config="}, kOk, "", kDefaultPath, "", false},
        Case{{"-check-config", ""}, kOk, "", kDefaultPath, "", false},
        Case{{"-version"}, kOk, "", kDefaultPath, "", true},
        Case{{"--version"}, kOk, "", kDefaultPath, "", true},
        Case{{"-version=T"}, kOk, "", kDefaultPath, "", true},
        Case{{"-version=true", "-version=0"}, kOk, "", kDefaultPath, "", false},
        Case{{"-version=False"}, kOk, "", kDefaultPath, "", false},
        // The boolean never takes the next argument: parsing stops at "false".
        Case{{"-version", "false"}, kOk, "", kDefaultPath, "", true},
        Case{{"serve", "-version"}, kOk, "", kDefaultPath, "", false},
        Case{{"-", "-version"}, kOk, "", kDefaultPath, "", false},
        Case{{"--", "-version"}, kOk, "", kDefaultPath, "", false},
        Case{{"-version", "--", "-bogus"}, kOk, "", kDefaultPath, "", true},
        Case{{"-h"}, kHelp, "", "", "", false}, Case{{"--help"}, kHelp, "", "", "", false},
        Case{{"-help=nonsense"}, kHelp, "", "", "", false},
        Case{{"--h=1"}, kHelp, "", "", "", false},
        Case{{"---config", "a"}, kErr, "bad flag syntax: ---config", "", "", false},
        Case{{"-=x"}, kErr, "bad flag syntax: -=x", "", "", false},
        Case{{"--=x"}, kErr, "bad flag syntax: --=x", "", "", false},
        Case{{"-bogus"}, kErr, "flag provided but not defined: -bogus", "", "", false},
        Case{{"--Config=a"}, kErr, "flag provided but not defined: -Config", "", "", false},
        Case{{"-v"}, kErr, "flag provided but not defined: -v", "", "", false},
        Case{{"-config"}, kErr, "flag needs an argument: -config", "", "", false},
        Case{{"--check-config"}, kErr, "flag needs an argument: -check-config", "", "", false},
        Case{{"-version=yes"},
             kErr,
             "invalid boolean value \"yes\" for -version: parse error",
             "",
             "",
             false},
        Case{{"-version="},
             kErr,
             "invalid boolean value \"\" for -version: parse error",
             "",
             "",
             false},
        // Parsing stops at the first error.
        Case{{"-bogus", "-config"}, kErr, "flag provided but not defined: -bogus", "", "", false}));

// The options come sorted by name, each with its argument type and description, and only the
// program name on the first line changes with the input.
TEST(UsageTextTest, ListsOptionsInNameOrderWithTheDefaultPath) {
  EXPECT_EQ(usageText("./tq-vaskory"),
            "Usage of ./tq-vaskory:\n"
            "  -check-config string\n"
            "    \tvalidate a config file and exit 0/1 (puppet validate_cmd hook)\n"
            "  -config string\n"
            "    \tpath to config file (default \"/etc/tq-vaskory/tq-vaskory.yml\")\n"
            "  -version\n"
            "    \tprint version and exit\n");
}

}  // namespace
