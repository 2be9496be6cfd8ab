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

// The canonical form of a decoded path: cleanPath's, but always rooted, and
// with a trailing "/" kept where there was one: "/a/" and "/a" are two
// resources to a web server, so neither redirects to the other.
std::string canonicalPath(std::string_view path);
