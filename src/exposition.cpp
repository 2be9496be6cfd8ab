#include "exposition.h"

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

namespace {

// Runs without anything to escape, which is nearly everything, go in whole.
void appendEscaped(std::string_view s, bool quotes, std::string* out) {
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' && c != '\n' && (c != '"' || !quotes)) continue;
    out->append(s.substr(run, i - run));
    *out += c == '\\' ? "\\\\" : c == '\n' ? "\\n" : "\\\"";
    run = i + 1;
  }
  out->append(s.substr(run));
}

std::string_view typeWord(pb::MetricType t) {
  switch (t) {
    case pb::COUNTER:
      return "counter";
    case pb::GAUGE:
      return "gauge";
    default:
      return "untyped";
  }
}

double sampleValue(const pb::Metric& m) {
  if (m.has_counter()) return m.counter().value();
  if (m.has_gauge()) return m.gauge().value();
  return m.untyped().value();
}

void encodeText(const pb::MetricFamily& f, std::string* out) {
  *out += "# HELP ";
  *out += f.name();
  *out += ' ';
  appendEscaped(f.help(), false, out);
  *out += "\n# TYPE ";
  *out += f.name();
  *out += ' ';
  *out += typeWord(f.type());
  *out += '\n';
  for (const auto& m : f.metric()) {
    *out += f.name();
    if (m.label_size() > 0) {
      *out += '{';
      for (int i = 0; i < m.label_size(); ++i) {
        if (i > 0) *out += ',';
        *out += m.label(i).name();
        *out += "=\"";
        appendEscaped(m.label(i).value(), true, out);
        *out += '"';
      }
      *out += '}';
    }
    *out += ' ';
    *out += formatValue(sampleValue(m));
    *out += '\n';
  }
}

void encodeDelimited(const pb::MetricFamily& f, std::string* out) {
  google::protobuf::io::StringOutputStream stream(out);
  google::protobuf::util::SerializeDelimitedToZeroCopyStream(f, &stream);
}

void encodeProtoText(const pb::MetricFamily& f, bool singleLine, std::string* out) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(singleLine);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(f, &text);
  // The single-line printer leaves a blank after the last field.
  while (singleLine && !text.empty() && text.back() == ' ') text.pop_back();
  *out += text;
  if (singleLine || text.empty() || text.back() != '\n') *out += '\n';
}

}  // namespace

void encodeFamily(const pb::MetricFamily& family, Format format, std::string* out) {
  switch (format) {
    case Format::kText:
      encodeText(family, out);
      break;
    case Format::kDelimited:
      encodeDelimited(family, out);
      break;
    case Format::kProtoText:
      encodeProtoText(family, false, out);
      break;
    case Format::kCompactText:
      encodeProtoText(family, true, out);
      break;
  }
}

std::string formatValue(double v) {
  if (v == 1) return "1";
  if (v == 0) return "0";
  if (v == -1) return "-1";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits, then laid out by the decimal exponent.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp > 5) return std::string(sci);

  std::string out;
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen);
    out += '.';
    out += digits.substr(intLen);
  }
  return out;
}
