// Choosing the exposition format from "Accept" and the content coding from
// "Accept-Encoding". Pure functions over header text: no I/O, no Asio, so the
// fuzz targets build with any compiler.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "exposition.h"

struct FormatChoice {
  Format format = Format::kText;
  // One of "allow-utf-8", "underscores", "dots", "values"; static storage.
  std::string_view escaping = "underscores";
};

// `accept` is the first "Accept" header line, or none when the request has none.
FormatChoice negotiateFormat(std::optional<std::string_view> accept);

// The response's "Content-Type" for a choice.
std::string contentType(const FormatChoice& choice);

enum class Coding { kIdentity, kGzip };

// `lines` are every "Accept-Encoding" header line of the request, in order.
// A request that finds no coding acceptable still gets identity.
Coding negotiateCoding(std::span<const std::string_view> lines);
