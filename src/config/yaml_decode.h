// Strict decoding of one YAML document over a Config: unknown and repeated
// keys are errors, null values leave fields as they were.
#pragma once

#include <string_view>

#include "config.h"
#include "error.h"

// Decodes the first document of raw over *into, changing only the fields it
// sets. Type errors are collected under "yaml: unmarshal errors:"; syntax and
// alias errors end decoding at once. Input without a document is no error.
//
// Messages name the types with fixed words that belong to the error text,
// not to any type in this program: "config.Config" (the root),
// "config.vaskorySection" (the section), "int64", "string" and "bool" (the
// fields).
MaybeError decodeStrict(std::string_view raw, Config* into);
