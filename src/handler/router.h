// Request routing: exact-path routes, a 307 to the canonical path for any
// path that is not canonical, 404 for everything else, and "OPTIONS *".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_message.h"

class Router : public HttpHandler {
 public:
  // Routes `path` (compared exactly, every method) to `handler`, which must
  // outlive the router. Register before serving; lookups are read-only.
  void handle(std::string path, HttpHandler& handler);

  HttpResponse serve(const HttpRequest& req) override;

 private:
  std::vector<std::pair<std::string, HttpHandler*>> routes_;
};

// The canonical form of a decoded path: one "/" between segments, no "." or
// ".." segments, a leading "/", and a trailing "/" kept where there was one.
std::string canonicalPath(std::string_view path);

// Decodes %XX escapes; false on a malformed escape.
bool percentDecode(std::string_view in, bool plusAsSpace, std::string* out);

// The answer to a request the server cannot make sense of; it closes the
// connection afterwards.
