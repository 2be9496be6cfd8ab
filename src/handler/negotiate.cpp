// Content negotiation: the exposition format from Accept, the coding from Accept-Encoding.
#include "negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text.h"

namespace {

// ---- Accept ----------------------------------------------------------------

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double weight = 1;
  // Repeated parameters: the last one wins.
  std::vector<std::pair<std::string_view, std::string_view>> params;

  std::string_view param(std::string_view name) const {
    for (auto it = params.rbegin(); it != params.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return {};
  }
};

// Spaces only: a tab at the end of an Accept piece stays part of it.
std::string_view trimSpaces(std::string_view s) { return trim(s, " "); }

// The whole text must be a decimal number; anything else weighs 0.
double parseWeight(std::string_view s) {
  // from_chars takes a leading "-" but not "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  // "inf" and "nan" are no weights; NaN would also break the ordering.
  return std::isfinite(v) ? v : 0;
}

// "type/subtype" or a lone "*", then ";name=value" parameters; a parameter
// with no "=" or more than one is skipped.
bool parseRange(std::string_view text, MediaRange* out) {
  Cut range = cut(trimSpaces(text), ';');
  Cut types = cut(range.before, '/');
  out->type = trimSpaces(types.before);
  if (!types.found && out->type == "*") {
    out->subtype = "*";
  } else if (types.found && types.after.find('/') == std::string_view::npos) {
    out->subtype = trimSpaces(types.after);
  } else {
    return false;
  }
  if (!range.found) return true;
  for (std::string_view param : split(range.after, ';')) {
    Cut kv = cut(param, '=');
    if (!kv.found || kv.after.find('=') != std::string_view::npos) continue;
    std::string_view name = trimSpaces(kv.before);
    if (name == "q") {
      out->weight = parseWeight(kv.after);
    } else {
      out->params.emplace_back(name, trimSpaces(kv.after));
    }
  }
  return true;
}

// Heavier first; at equal weight a concrete type, then a concrete subtype,
// before a wildcard. A strict weak order, so sorting is well defined.
bool rangeBefore(const MediaRange& a, const MediaRange& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  bool aType = a.type != "*", bType = b.type != "*";
  if (aType != bType) return aType;
  bool aSub = a.subtype != "*", bSub = b.subtype != "*";
  return aSub && !bSub;
}

std::vector<MediaRange> parseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (std::string_view part : split(header, ',')) {
    MediaRange r;
    if (parseRange(part, &r)) ranges.push_back(std::move(r));
  }
  std::stable_sort(ranges.begin(), ranges.end(), rangeBefore);
  return ranges;
}

constexpr std::string_view kEscapings[] = {"allow-utf-8", "underscores", "dots", "values"};

struct Encoding {
  std::string_view name;
  Format format;
};
constexpr Encoding kProtoEncodings[] = {
    {"delimited", Format::kDelimited},
    {"text", Format::kProtoText},
    {"compact-text", Format::kCompactText},
};

// ---- Accept-Encoding ---------------------------------------------------------

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isTokenOrSlash(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~/").find(c) != std::string_view::npos;
}

void skipSpace(std::string_view* s) {
  while (!s->empty() && isSpace(s->front())) s->remove_prefix(1);
}

std::string_view takeToken(std::string_view* s) {
  size_t n = 0;
  while (n < s->size() && isTokenOrSlash((*s)[n])) ++n;
  std::string_view token = s->substr(0, n);
  s->remove_prefix(n);
  return token;
}

// "0" or "1", optionally "." and digits; a negative result marks a malformed
// weight. Digits past the 18th cannot change the weight and are skipped.
// Not parseWeight on purpose: an Accept weight is any decimal number and a
// malformed one weighs 0, while here the weight follows the strict qvalue
// grammar and a malformed one ends the header line.
double takeQuality(std::string_view* s) {
  if (s->empty() || (s->front() != '0' && s->front() != '1')) return -1;
  double q = s->front() - '0';
  s->remove_prefix(1);
  if (s->empty() || s->front() != '.') return q;
  s->remove_prefix(1);
  uint64_t n = 0, d = 1;
  for (int i = 0; !s->empty() && s->front() >= '0' && s->front() <= '9'; ++i) {
    if (i < 18) {
      n = n * 10 + static_cast<uint64_t>(s->front() - '0');
      d *= 10;
    }
    s->remove_prefix(1);
  }
  return q + static_cast<double>(n) / static_cast<double>(d);
}

struct CodingEntry {
  std::string_view name;
  double weight;
};

// Reads one header line; the first malformed piece ends it, keeping the
// entries before it.
void parseEncodingLine(std::string_view s, std::vector<CodingEntry>* out) {
  for (;;) {
    CodingEntry e{takeToken(&s), 1};
    if (e.name.empty()) return;
    skipSpace(&s);
    if (!s.empty() && s.front() == ';') {
      s.remove_prefix(1);
      skipSpace(&s);
      if (s.substr(0, 2) != "q=") return;
      s.remove_prefix(2);
      e.weight = takeQuality(&s);
      if (e.weight < 0) return;
    }
    out->push_back(e);
    skipSpace(&s);
    if (s.empty() || s.front() != ',') return;
    s.remove_prefix(1);
    skipSpace(&s);
  }
}

}  // namespace

FormatChoice negotiateFormat(std::optional<std::string_view> accept) {
  FormatChoice choice;
  if (!accept) return choice;
  for (const MediaRange& r : parseAccept(*accept)) {
    std::string_view escaping = r.param("escaping");
    for (std::string_view known : kEscapings) {
      if (escaping == known) choice.escaping = known;
    }
    if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
        r.param("proto") == "io.prometheus.client.MetricFamily") {
      std::string_view encoding = r.param("encoding");
      for (const Encoding& e : kProtoEncodings) {
        if (encoding == e.name) {
          choice.format = e.format;
          return choice;
        }
      }
    }
    if (r.type == "text" && r.subtype == "plain") {
      std::string_view version = r.param("version");
      // An empty version counts as none given.
      if (version == "0.0.4" || version.empty()) {
        choice.format = Format::kText;
        return choice;
      }
    }
  }
  choice.format = Format::kText;
  return choice;
}

std::string contentType(const FormatChoice& choice) {
  std::string out;
  constexpr std::string_view kProto =
      "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=";
  switch (choice.format) {
    case Format::kText:
      out = "text/plain; version=0.0.4; charset=utf-8";
      break;
    case Format::kDelimited:
      out = std::string(kProto) + "delimited";
      break;
    case Format::kProtoText:
      out = std::string(kProto) + "text";
      break;
    case Format::kCompactText:
      out = std::string(kProto) + "compact-text";
      break;
  }
  out += "; escaping=";
  out += choice.escaping;
  return out;
}

Coding negotiateCoding(std::span<const std::string_view> lines) {
  std::vector<CodingEntry> entries;
  for (std::string_view line : lines) parseEncodingLine(line, &entries);
  struct Offer {
    std::string_view name;
    Coding coding;
  };
  constexpr Offer kOffers[] = {{"identity", Coding::kIdentity}, {"gzip", Coding::kGzip}};
  Coding best = Coding::kIdentity;
  double bestWeight = -1;
  for (const Offer& offer : kOffers) {
    for (const CodingEntry& e : entries) {
      if (e.weight > bestWeight && (e.name == "*" || e.name == offer.name)) {
        best = offer.coding;
        bestWeight = e.weight;
      }
    }
  }
  // Nothing acceptable: the body goes out uncompressed all the same.
  if (bestWeight == 0) return Coding::kIdentity;
  return best;
}
