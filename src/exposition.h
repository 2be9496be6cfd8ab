// Encoders of gathered families: the text format and the protocol-buffer
// formats (length-delimited, multi-line text, single-line text).
#pragma once

#include <string>

#include "registry.h"

enum class Format { kText, kDelimited, kProtoText, kCompactText };

// Appends one family in the given format. Stateless; safe from any thread.
void encodeFamily(const pb::MetricFamily& family, Format format, std::string* out);

// A sample value as the text format writes it.
std::string formatValue(double v);
