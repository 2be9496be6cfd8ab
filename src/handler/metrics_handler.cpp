// Serving /metrics: gather, filter, negotiate, encode, compress.
#include "metrics_handler.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "exposition.h"
#include "negotiate.h"
#include "text.h"
#include "url_decode.h"

namespace {

HttpResponse gatherFailed(const Error& err) {
  return {500,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}},
          "An error has occurred while serving metrics:\n\n" + err.message() + "\n"};
}

// The family names to keep, or none to keep all.
std::optional<std::set<std::string, std::less<>>> nameFilter(std::string_view target) {
  std::vector<std::string> names = queryValues(target, "name[]");
  if (names.empty()) return std::nullopt;
  return std::set<std::string, std::less<>>(names.begin(), names.end());
}

}  // namespace

std::vector<std::string> queryValues(std::string_view target, std::string_view key) {
  std::vector<std::string> out;
  size_t mark = target.find('?');
  if (mark == std::string_view::npos) return out;
  for (std::string_view pair : split(target.substr(mark + 1), '&')) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    Cut kv = cut(pair, '=');
    std::string k, v;
    if (!percentDecode(kv.before, true, &k)) continue;
    if (kv.found && !percentDecode(kv.after, true, &v)) continue;
    if (k == key) out.push_back(std::move(v));
  }
  return out;
}

MetricsHandler::MetricsHandler(const Registry& reg)
    : gather_([&reg](Snapshot* out) { return reg.gather(out); }) {}

MetricsHandler::MetricsHandler(GatherFn gather) : gather_(std::move(gather)) {}

HttpResponse MetricsHandler::serve(const HttpRequest& req) {
  Snapshot snapshot;
  if (MaybeError err = gather_(&snapshot)) return gatherFailed(*err);

  FormatChoice choice = negotiateFormat(req.first("Accept"));
  std::vector<std::string_view> encodings = req.values("Accept-Encoding");
  Coding coding = negotiateCoding(encodings);

  auto keep = nameFilter(req.target);
  std::string body;
  if (!keep) body.reserve(bodyHint_);
  for (const Family& family : snapshot.families()) {
    if (keep && !keep->contains(family.name)) continue;
    encodeFamily(family, choice.format, &body);
  }
  // A little over the last size: the process figures' digits vary.
  if (!keep) bodyHint_ = body.size() + 256;

  HttpResponse res;
  res.headers.emplace_back("Content-Type", contentType(choice));
  // A compressor that cannot be had (or fails) costs the scrape its
  // compression, never its answer: the body goes as it would after a failed
  // coding negotiation.
  if (coding == Coding::kGzip && !gzip_.compress(body, &res.body)) {
    res.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    res.body = std::move(body);
  }
  return res;
}
