// Encoders of gathered families: the text format, and the protocol-buffer
// formats (length-delimited, multi-line text, single-line text) written by
// proto_exposition for the one fixed message schema.
#pragma once

#include <cstddef>
#include <string>

#include "registry.h"

enum class Format { kText, kDelimited, kProtoText, kCompactText };

// Appends one family in the given format. Stateless; safe from any thread.
void encodeFamily(const Family& family, Format format, std::string* out);

// Room formatValueTo needs: the longest shortest-round-trip double is 24.
inline constexpr size_t kValueTextMax = 32;

// A sample value as the text format writes it, into buf (kValueTextMax
// bytes); returns its length.
size_t formatValueTo(double v, char* buf);
std::string formatValue(double v);
