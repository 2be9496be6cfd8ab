// The protocol-buffer exposition formats, written by hand.
#include "proto_exposition.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

// ---- wire format ----------------------------------------------------------

// A field's key: its number and wire type (0 varint, 1 fixed 64 bits,
// 2 length-delimited).
constexpr char key(int number, int wireType) { return static_cast<char>(number << 3 | wireType); }

// One byte per seven bits of value. For example, 300 is at least 0x80, and shifting it right by
// seven gives 2, so it takes two bytes.
size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// The low seven bits go first, with the high bit set on every byte but the last. For example, 300
// becomes 0xAC then 0x02.
void putVarint(uint64_t v, std::string* out) {
  for (; v >= 0x80; v >>= 7) *out += static_cast<char>(v | 0x80);
  *out += static_cast<char>(v);
}

// Signed integers go as the 64-bit two's complement, negatives in ten bytes.
uint64_t varintOf(int64_t v) { return static_cast<uint64_t>(v); }

// This counts one key byte, which holds for the field numbers below 16 used here, then the length
// varint, then the bytes.
size_t lengthDelimitedSize(size_t len) { return 1 + varintSize(len) + len; }

void putLengthDelimited(int number, std::string_view s, std::string* out) {
  *out += key(number, 2);
  putVarint(s.size(), out);
  *out += s;
}

// The eight bytes of the double follow the key, least significant first. With the key that makes
// nine bytes.
void putDouble(int number, double v, std::string* out) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  *out += key(number, 1);
  for (int i = 0; i < 8; ++i) *out += static_cast<char>(bits >> (8 * i));
}

// The LabelPair message body: name as field 1 and value as field 2.
size_t labelSize(const LabelPair& l) {
  return lengthDelimitedSize(l.name.size()) + lengthDelimitedSize(l.value.size());
}

// A zero seconds or nanos field is left out here, just as putMetric leaves it out, so the size and
// the bytes written agree.
size_t timestampSize(Timestamp t) {
  return (t.seconds != 0 ? 1 + varintSize(varintOf(t.seconds)) : 0) +
         (t.nanos != 0 ? 1 + varintSize(varintOf(t.nanos)) : 0);
}

// Only the Counter message has a field for it.
bool carriesCreated(const Family& f, const Sample& s) {
  return f.type == MetricType::kCounter && s.hasCreated;
}

// The Gauge or Counter message of a series.
size_t valueSize(const Family& f, const Sample& s) {
  // The nine bytes are the value field's key and its double. A created timestamp adds its nested
  // field.
  return 9 + (carriesCreated(f, s) ? lengthDelimitedSize(timestampSize(s.created)) : 0);
}

// The Metric body: each label as field 1, then the Gauge or Counter message.
size_t metricSize(const Family& f, const Sample& s) {
  size_t n = lengthDelimitedSize(valueSize(f, s));
  for (const LabelPair& l : s.labels) n += lengthDelimitedSize(labelSize(l));
  return n;
}

// The prefix encodeDelimited writes is this number, so each term must match a byte that is
// written. Name, help, the type key with its varint, then each metric as field 4.
size_t familySize(const Family& f) {
  size_t n = lengthDelimitedSize(f.name.size()) + lengthDelimitedSize(f.help.size()) + 1 +
             varintSize(static_cast<uint64_t>(f.type));
  for (const Sample& s : f.samples) n += lengthDelimitedSize(metricSize(f, s));
  return n;
}

// Lengths are computed before the bodies are written, because each body follows its length varint.
void putMetric(const Family& f, const Sample& s, std::string* out) {
  *out += key(4, 2);
  putVarint(metricSize(f, s), out);
  for (const LabelPair& l : s.labels) {
    *out += key(1, 2);
    putVarint(labelSize(l), out);
    putLengthDelimited(1, l.name, out);
    putLengthDelimited(2, l.value, out);
  }
  *out += f.type == MetricType::kCounter ? key(3, 2) : key(2, 2);
  putVarint(valueSize(f, s), out);
  putDouble(1, s.value, out);
  // Gauges, and counters without a created time, end after the value.
  if (!carriesCreated(f, s)) return;
  *out += key(3, 2);
  putVarint(timestampSize(s.created), out);
  if (s.created.seconds != 0) {
    *out += key(1, 0);
    putVarint(varintOf(s.created.seconds), out);
  }
  if (s.created.nanos != 0) {
    *out += key(2, 0);
    putVarint(varintOf(s.created.nanos), out);
  }
}

// ---- text notation --------------------------------------------------------

// Lines, indented two blanks a level, or one line with a blank after every
// field and brace.
class TextWriter {
 public:
  // The writer keeps a reference to the string, so that string must outlive it.
  TextWriter(bool singleLine, std::string* out) : singleLine_(singleLine), out_(*out) {}

  void field(std::string_view name, std::string_view value) {
    indent();
    out_ += name;
    out_ += ": ";
    out_ += value;
    end();
  }
  void string(std::string_view name, std::string_view value);
  void integer(std::string_view name, int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    field(name, {buf, static_cast<size_t>(res.ptr - buf)});
  }
  void real(std::string_view name, double v);
  // Each open raises the depth by one level of two blanks. Close lowers it before indenting, so
  // the brace lines up with its opener.
  void open(std::string_view name) {
    indent();
    out_ += name;
    out_ += singleLine_ ? " { " : " {\n";
    ++depth_;
  }
  void close() {
    --depth_;
    indent();
    out_ += '}';
    end();
  }

 private:
  void indent() {
    if (!singleLine_) out_.append(2 * depth_, ' ');
  }
  void end() { out_ += singleLine_ ? ' ' : '\n'; }

  bool singleLine_;
  std::string& out_;
  size_t depth_ = 0;
};

// C escapes, octal for other control bytes; bytes of UTF-8 sequences stay.
void TextWriter::string(std::string_view name, std::string_view value) {
  // Three octal digits per control byte; for example, 0x1b gives \033. Bytes from 0x80 up are
  // copied as they are, so UTF-8 sequences survive.
  indent();
  out_ += name;
  out_ += ": \"";
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      case '"':
        out_ += "\\\"";
        break;
      case '\'':
        out_ += "\\'";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          char octal[4] = {'\\', static_cast<char>('0' + (b >> 6)),
                           static_cast<char>('0' + ((b >> 3) & 7)),
                           static_cast<char>('0' + (b & 7))};
          out_.append(octal, 4);
        } else {
          out_ += c;
        }
    }
  }
  out_ += '"';
  end();
}

// Fifteen significant digits when they read back as the same double, else
// seventeen; inf, -inf and nan spelled out.
void TextWriter::real(std::string_view name, double v) {
  if (std::isnan(v)) return field(name, "nan");
  if (std::isinf(v)) return field(name, v > 0 ? "inf" : "-inf");
  char buf[32];
  // Fifteen digits are tried first and read back. For example, 0.1 survives as 0.1, while 0.1+0.2
  // comes back as 0.3, which differs, so it is printed with seventeen digits as
  // 0.30000000000000004.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 15);
  double back = 0;
  std::from_chars(buf, res.ptr, back);
  if (back != v) res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 17);
  field(name, {buf, static_cast<size_t>(res.ptr - buf)});
}

}  // namespace

// A varint holding the body's length, then the MetricFamily body: name as field 1, help as field
// 2, the type's enum value as varint field 3, then the metrics.
void encodeDelimited(const Family& f, std::string* out) {
  putVarint(familySize(f), out);
  putLengthDelimited(1, f.name, out);
  putLengthDelimited(2, f.help, out);
  *out += key(3, 0);
  putVarint(static_cast<uint64_t>(f.type), out);
  for (const Sample& s : f.samples) putMetric(f, s, out);
}

void encodeProtoText(const Family& f, bool singleLine, std::string* out) {
  TextWriter w(singleLine, out);
  w.string("name", f.name);
  w.string("help", f.help);
  w.field("type", f.type == MetricType::kCounter ? "COUNTER" : "GAUGE");
  for (const Sample& s : f.samples) {
    w.open("metric");
    for (const LabelPair& l : s.labels) {
      w.open("label");
      w.string("name", l.name);
      w.string("value", l.value);
      w.close();
    }
    // The value sits inside a counter or gauge block named after the family type, which also
    // decides whether a created timestamp may appear.
    w.open(f.type == MetricType::kCounter ? "counter" : "gauge");
    w.real("value", s.value);
    if (carriesCreated(f, s)) {
      w.open("created_timestamp");
      if (s.created.seconds != 0) w.integer("seconds", s.created.seconds);
      if (s.created.nanos != 0) w.integer("nanos", s.created.nanos);
      w.close();
    }
    // The first close ends the counter or gauge block, the second ends the metric.
    w.close();
    w.close();
  }
  // One line ends with its last blank turned into the line feed.
  if (singleLine) out->back() = '\n';
}
