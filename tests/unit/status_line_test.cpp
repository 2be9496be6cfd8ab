// The status line: what each sequence of outcomes leaves it saying.
#include "status_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// An OutcomeSink placed after StatusLine. It counts each publish it receives and returns refusal,
// which is empty unless a test sets it.
struct Forwarded : OutcomeSink {
  int count = 0;
  MaybeError refusal;
  MaybeError publish(const LoadOutcome&) override {
    ++count;
    return refusal;
  }
};

AppliedConfig applied(int64_t generation, std::string cohort, std::string digest,
                      std::string_view source) {
  AppliedConfig c;
  c.generation = generation;
  c.cohort = std::move(cohort);
  c.digest = std::move(digest);
  c.source = source;
  return c;
}

AppliedConfig fileConfig(int64_t generation, std::string cohort) {
  return applied(generation, std::move(cohort), "0123456789ab", "file");
}

// A successful load carrying c; pending marks a restart pending for the listen address.
LoadOutcome success(const AppliedConfig& c, bool pending = false) {
  return {c, LoadOutcome::Mark::kSuccess, pending, {}};
}

// A failed load with its error text. defaults, when given, is the configuration that runs instead,
// as at startup.
LoadOutcome failure(std::string_view error, std::optional<AppliedConfig> defaults = {}) {
  return {std::move(defaults), LoadOutcome::Mark::kFailure, false, std::string(error)};
}

const AppliedConfig kCanary = fileConfig(7, "canary");
// Generation 0 with an empty digest is shown as no digest with source defaults.
const AppliedConfig kDefaults = applied(0, "default", "", "defaults");

struct Case {
  const char* name;
  std::vector<LoadOutcome> outcomes;
  std::string want;
};

class StatusLineCases : public testing::TestWithParam<Case> {};

// Every outcome must reach next, and publish returns no error while next refuses nothing.
TEST_P(StatusLineCases, SaysWhatRuns) {
  Forwarded next;
  StatusLine status(next);
  for (const LoadOutcome& o : GetParam().outcomes) EXPECT_FALSE(status.publish(o));
  EXPECT_EQ(status.text(), GetParam().want);
  EXPECT_EQ(next.count, static_cast<int>(GetParam().outcomes.size()));
}

// Longer than the 512-byte cut for errors, which keeps 512 bytes and then adds ...
const std::string kLong(600, 'x');
// The cohort is 4 bytes of a, line feed, b and quote, then 100 letters. Cut at 64 bytes, it keeps
// 60 c's; the line feed and quote are escaped only when written.
const AppliedConfig kOddCohort = fileConfig(1, "a\nb\"" + std::string(100, 'c'));

// In errors, a line feed with the blanks after it, a tab and a control byte each become one space,
// and an invalid byte becomes U+FFFD. An outcome with Mark kNone keeps the last load's words and
// only adds the pending note.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StatusLineCases,
    testing::Values(
        Case{"Loaded",
             {success(kCanary)},
             R"(generation 7, cohort "canary", digest 0123456789ab (file); last load succeeded)"},
        Case{"StartupFailureRunsDefaults",
             {failure("open /etc/x.yml: no such file or directory", kDefaults)},
             "last load failed: open /etc/x.yml: no such file or directory; running generation "
             R"(0, cohort "default", no digest (defaults))"},
        Case{"ReloadFailureKeepsWhatRuns",
             {success(kCanary), failure("yaml: unmarshal errors:\n  line 2: bad\n  line 3: bad")},
             "last load failed: yaml: unmarshal errors: line 2: bad line 3: bad; running "
             R"(generation 7, cohort "canary", digest 0123456789ab (file))"},
        Case{"ErrorBytesMadeText",
             {success(kCanary), failure("open /etc/\xff\x01.yml:\tdenied")},
             "last load failed: open /etc/\xef\xbf\xbd .yml: denied; running "
             R"(generation 7, cohort "canary", digest 0123456789ab (file))"},
        Case{"SuccessAfterFailure",
             {success(kCanary), failure("boom"), success(kCanary)},
             R"(generation 7, cohort "canary", digest 0123456789ab (file); last load succeeded)"},
        Case{"ListenerOpenedKeepsTheLoadsWords",
             {success(kCanary), LoadOutcome{std::nullopt, LoadOutcome::Mark::kNone, true, {}}},
             R"(generation 7, cohort "canary", digest 0123456789ab (file); last load succeeded; )"
             "restart pending for listen_addr"},
        Case{"PendingClearsAgain",
             {success(kCanary, true), success(kCanary)},
             R"(generation 7, cohort "canary", digest 0123456789ab (file); last load succeeded)"},
        Case{"LongErrorIsCut",
             {success(kCanary), failure(kLong)},
             "last load failed: " + std::string(512, 'x') +
                 R"(...; running generation 7, cohort "canary", digest 0123456789ab (file))"},
        Case{"CohortIsQuotedAndCut",
             {success(kOddCohort)},
             R"(generation 1, cohort "a\nb\")" + std::string(60, 'c') +
                 R"(...", digest 0123456789ab (file); last load succeeded)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusLine, PassesTheRefusalOnAndStillUpdates) {
  Forwarded next;
  // next refuses. StatusLine hands back that same error, yet its text already reflects the
  // outcome.
  next.refusal = Error("refused");
  StatusLine status(next);
  MaybeError err = status.publish(success(kCanary));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "refused");
  EXPECT_NE(status.text(), "");
}

TEST(StatusLine, CutsAtACharacterBoundary) {
  // 63 ASCII bytes, then a two-byte character across the cut.
  AppliedConfig c = fileConfig(1, std::string(63, 'a') + "\xc3\xa9" + "tail");
  Forwarded next;
  StatusLine status(next);
  (void)status.publish(success(c));
  // The whole two-byte character is dropped, so the quoted cohort ends in 63 letters and ...,
  // never half a character.
  EXPECT_NE(status.text().find('"' + std::string(63, 'a') + "...\""), std::string::npos)
      << status.text();
}

}  // namespace
