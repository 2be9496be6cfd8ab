// The status line: the active configuration's identity and the last load's fate.
#include "status_line.h"

#include "format.h"

namespace {

// A supervisor keeps one datagram of a few kilobytes per notification, so
// texts from outside (the cohort, an error) are cut well inside that.
constexpr size_t kMaxCohortBytes = 64;
constexpr size_t kMaxErrorBytes = 512;

// At most max bytes of s, cut at a character boundary, "..." marking a cut.
std::string head(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

// Error lists span lines and name files in any bytes; the status is one
// line of UTF-8, so every control byte becomes a blank, runs of blanks one,
// and a byte that is no part of a character U+FFFD.
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune;
    size_t n = decodeUtf8(s, i, &rune);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else if (rune <= ' ' || rune == 0x7f) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

std::string describeRunning(const AppliedConfig& applied) {
  std::string s = "generation " + std::to_string(applied.generation) + ", cohort " +
                  quote(head(applied.cohort, kMaxCohortBytes)) + ", ";
  s += applied.digest.empty() ? "no digest" : "digest " + applied.digest;
  return s + " (" + applied.source + ")";
}

MaybeError StatusLine::publish(const LoadOutcome& outcome) {
  MaybeError err = next_.publish(outcome);
  if (outcome.applied) running_ = describeRunning(*outcome.applied);
  // An outcome without a mark (the listener opened where it was asked)
  // keeps the last load's words.
  if (outcome.mark == LoadOutcome::Mark::kSuccess) {
    last_ = running_ + "; last load succeeded";
  } else if (outcome.mark == LoadOutcome::Mark::kFailure) {
    last_ = "last load failed: " + head(oneLine(outcome.error), kMaxErrorBytes) + "; running " +
            running_;
  }
  text_ = last_.empty() ? running_ : last_;
  if (outcome.pendingRestart) text_ += "; restart pending for listen_addr";
  return err;
}
