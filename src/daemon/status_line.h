// The one-line answer to "what runs here", kept up to date by every outcome.
#pragma once

#include <cstdint>
#include <string>

#include "metrics.h"

// An OutcomeSink in front of another (the metric set): each outcome goes on
// unchanged, and the line is rewritten from it. Used by the main task alone.
class StatusLine : public OutcomeSink {
 public:
  explicit StatusLine(OutcomeSink& next) : next_(next) {}

  MaybeError publish(const LoadOutcome& outcome) override;

  // Empty until the first outcome; a single line of printable text, short
  // enough for a supervisor's status field whatever the configuration holds.
  const std::string& text() const { return text_; }

 private:
  OutcomeSink& next_;
  std::string running_;  // what the active configuration is, in words
  std::string last_;     // the last load's fate, with running_ as it was then
  std::string text_;
};

// A configuration's identity as the status line names it:
// generation 7, cohort "canary", digest 0123456789ab (file)
std::string describeRunning(const AppliedConfig& applied);
