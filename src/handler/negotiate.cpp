// Content negotiation: the exposition format from Accept, the coding from Accept-Encoding.
#include "negotiate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "text.h"

namespace {

// ---- Accept ----------------------------------------------------------------

// Only the parameters a choice reads are kept; a repeated one: the last wins.
struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double weight = 1;
  std::string_view escaping;
  std::string_view proto;
  std::string_view encoding;
  std::string_view version;
  size_t index = 0;  // place in the header, for ties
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

void setParam(MediaRange* r, std::string_view name, std::string_view value) {
  if (name == "q") {
    r->weight = parseWeight(value);
  } else if (name == "escaping") {
    r->escaping = value;
  } else if (name == "proto") {
    r->proto = value;
  } else if (name == "encoding") {
    r->encoding = value;
  } else if (name == "version") {
    r->version = value;
  }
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
    setParam(out, name, name == "q" ? kv.after : trimSpaces(kv.after));
  }
  return true;
}

// Heavier first; at equal weight a concrete type, then a concrete subtype,
// before a wildcard, then the header's own order: a strict total order, the
// one a stable sort by preference would give.
bool earlier(const MediaRange& a, const MediaRange& b) {
  if (a.weight != b.weight) return a.weight > b.weight;
  bool aType = a.type != "*", bType = b.type != "*";
  if (aType != bType) return aType;
  bool aSub = a.subtype != "*", bSub = b.subtype != "*";
  if (aSub != bSub) return aSub;
  return a.index < b.index;
}

// Every well-formed range of the header, in the header's order. Nothing is
// stored: Prometheus sends a long Accept on every scrape.
template <typename Visit>
void forEachRange(std::string_view header, Visit visit) {
  size_t index = 0;
  for (std::string_view part : split(header, ',')) {
    MediaRange r;
    r.index = index++;
    if (parseRange(part, &r)) visit(r);
  }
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

// The escaping's name in static storage, or none for an unknown one.
std::optional<std::string_view> knownEscaping(std::string_view name) {
  for (std::string_view known : kEscapings) {
    if (name == known) return known;
  }
  return std::nullopt;
}

// The format a range asks for, or none for one this service does not offer.
std::optional<Format> formatOf(const MediaRange& r) {
  if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
      r.proto == "io.prometheus.client.MetricFamily") {
    for (const Encoding& e : kProtoEncodings) {
      if (r.encoding == e.name) return e.format;
    }
  }
  // An empty version counts as none given.
  if (r.type == "text" && r.subtype == "plain" && (r.version == "0.0.4" || r.version.empty())) {
    return Format::kText;
  }
  return std::nullopt;
}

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
template <typename Visit>
void forEachCoding(std::string_view s, Visit visit) {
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
    visit(e);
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
  // The format of the most preferred range that names one...
  std::optional<MediaRange> chosen;
  forEachRange(*accept, [&](const MediaRange& r) {
    if (formatOf(r) && (!chosen || earlier(r, *chosen))) chosen = r;
  });
  // ...and the escaping of the least preferred range, up to that one, that
  // names a known escaping.
  std::optional<MediaRange> escaping;
  forEachRange(*accept, [&](const MediaRange& r) {
    if (!knownEscaping(r.escaping) || (chosen && earlier(*chosen, r))) return;
    if (!escaping || earlier(*escaping, r)) escaping = r;
  });
  if (chosen) choice.format = *formatOf(*chosen);
  if (escaping) choice.escaping = *knownEscaping(escaping->escaping);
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
  // Each offer's best weight; -1 where nothing names it.
  double identity = -1, gzip = -1;
  for (std::string_view line : lines) {
    forEachCoding(line, [&](const CodingEntry& e) {
      bool any = e.name == "*";
      if (any || e.name == "identity") identity = std::max(identity, e.weight);
      if (any || e.name == "gzip") gzip = std::max(gzip, e.weight);
    });
  }
  // gzip only when it is liked better; nothing acceptable at all still gets
  // the body, uncompressed.
  if (gzip > identity && gzip > 0) return Coding::kGzip;
  return Coding::kIdentity;
}
