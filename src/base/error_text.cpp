// Cutting error texts to fit a log record.
#include "error_text.h"

#include <charconv>
#include <vector>

namespace {

constexpr std::string_view kEntry = "\n  line ";
constexpr std::string_view kSummaryHead = "\n  ... and ";
constexpr std::string_view kSummaryTail = " more errors";

std::string summary(size_t count) {
  return std::string(kSummaryHead) + std::to_string(count) + std::string(kSummaryTail);
}

// Strips a closing "\n  ... and N more errors" off *text and returns N; 0
// when there is none.
size_t takeSummary(std::string_view* text) {
  size_t at = text->rfind(kSummaryHead);
  if (at == std::string_view::npos || !text->ends_with(kSummaryTail)) return 0;
  size_t from = at + kSummaryHead.size();
  if (from + kSummaryTail.size() >= text->size()) return 0;
  std::string_view digits = text->substr(from, text->size() - kSummaryTail.size() - from);
  size_t count = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  *text = text->substr(0, at);
  return count;
}

// The first bytes of text, at most bound of them with "..." added, cut before
// a UTF-8 continuation byte.
std::string head(std::string_view text, size_t bound) {
  size_t cut = bound > 3 ? bound - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace

std::string boundErrorText(std::string_view text, size_t bound) {
  if (text.size() <= bound) return std::string(text);
  std::string_view body = text;
  size_t summarised = takeSummary(&body);
  std::vector<size_t> entries;
  for (size_t at = body.find(kEntry); at != std::string_view::npos;
       at = body.find(kEntry, at + 1)) {
    entries.push_back(at);
  }
  // The latest entry to cut before whose head and summary fit.
  for (size_t i = entries.size(); i-- > 0;) {
    std::string tail = summary(entries.size() - i + summarised);
    if (entries[i] + tail.size() <= bound) return std::string(body.substr(0, entries[i])) + tail;
  }
  return head(text, bound);
}
