// What a YAML scalar means: its resolved tag and value, from its text, the
// tag written in the file and whether it was quoted. Assigning the value to a
// typed field is the decoder's business.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

struct ScalarValue {
  enum class Range { kFits, kAboveMax, kBelowMin };

  std::string tag;  // short resolved tag: "!!null", "!!bool", "!!int", "!!float", "!!str",
                    // "!!timestamp", "!!merge", or a tag of the file's own
  bool boolean = false;
  int64_t integer = 0;         // "!!int" within range
  Range range = Range::kFits;  // "!!int" outside the signed 64-bit range
  double floating = 0;         // "!!float"
};

// Fails with "cannot decode %s `%s` as a %s" when the written tag does not fit
// the text (the text's own tag, the text, the written tag).
MaybeError resolveScalar(std::string_view text, std::string_view tag, bool quoted,
                         ScalarValue* out);

// The YAML 1.1 boolean words (y, yes, on, n, no, off and their cases) that a
// boolean field also accepts as text; sets *value when text is one.
bool legacyBool(std::string_view text, bool* value);
