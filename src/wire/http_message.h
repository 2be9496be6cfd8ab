// A request and its response as the handlers see them, free of any transport:
// the server fills the request from the wire and frames the response.
#pragma once

#include <boost/beast/core/string.hpp>  // iequals; free of Asio
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text.h"

// ASCII case folding, as header names compare.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return boost::beast::iequals({a.data(), a.size()}, {b.data(), b.size()});
}

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;   // as on the request line: path and query
  HeaderLines headers;  // in arrival order, names as sent

  // Every value of a header, by case-insensitive name, in order.
  std::vector<std::string_view> values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers) {
      if (equalsIgnoreCase(k, name)) out.push_back(v);
    }
    return out;
  }
  // The elements of a comma-separated list header across all its lines, in
  // order, without the blanks around them; empty elements are dropped.
  std::vector<std::string_view> elements(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : headers) {
      if (!equalsIgnoreCase(k, name)) continue;
      for (std::string_view element : split(v, ',')) {
        element = trim(element);
        if (!element.empty()) out.push_back(element);
      }
    }
    return out;
  }
  // The first value of a header.
  std::optional<std::string_view> first(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalsIgnoreCase(k, name)) return v;
    }
    return std::nullopt;
  }
};

struct HttpResponse {
  int status = 200;
  HeaderLines headers;  // sent in this order
  std::string body;
};

// A plain-text answer after which the server closes the connection.
inline HttpResponse closingAnswer(int status, std::string text) {
  return {status,
          {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", "close"}},
          std::move(text)};
}

// The answer to a request that cannot be understood.
inline HttpResponse badRequest() { return closingAnswer(400, "400 Bad Request"); }

// Answers one request. The server calls it on its one thread, one request
// after another for every connection, so an implementation needs no lock for
// the server's sake (only for what it shares with other threads), and a slow
// answer holds up every connection.
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual HttpResponse serve(const HttpRequest& req) = 0;
};
