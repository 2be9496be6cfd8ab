// Request routing: exact routes, redirects to canonical paths, 404 for the rest.
#include "router.h"

#include <optional>

#include "clean_path.h"
#include "format.h"
#include "url_decode.h"

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

HttpResponse notFound() {
  return {404,
          {{"Content-Type", std::string(kPlainText)}, {"X-Content-Type-Options", "nosniff"}},
          "404 page not found\n"};
}

// Characters a path may carry unescaped in a Location header.
bool pathSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

// Every other byte, including '%', '?', '#' and any non-ASCII byte, becomes '%' and two hex
// digits. A decoded path holding "?" therefore cannot spill into the Location's query, and a space
// becomes "%20".
std::string escapePath(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (pathSafe(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += hexDigit(b >> 4, true);
      out += hexDigit(b, true);
    }
  }
  return out;
}

// The location goes inside a double-quoted href attribute, so quotes and angle brackets are
// escaped as well as '&'.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

HttpResponse redirect(const std::string& location, std::string_view method) {
  HttpResponse res{307, {{"Location", location}}, ""};
  // Only GET and HEAD get the HTML link body; any other method gets a bare 307 with an empty body.
  if (method == "GET" || method == "HEAD") {
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n";
  }
  return res;
}

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q")
// target; none for anything else.
std::optional<std::string_view> targetPath(std::string_view target) {
  // An origin-form target is returned whole, query included; serve splits the query off at the
  // first '?'.
  if (!target.empty() && target.front() == '/') return target;
  size_t scheme = target.find("://");
  // A target with no "://", or with nothing before it, is not an absolute URL and makes the
  // request bad.
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return std::string_view("/");
  rest.remove_prefix(slash);
  return rest;
}

}  // namespace

std::string canonicalPath(std::string_view path) {
  if (path.empty()) return "/";
  // A relative path is rooted first. cleanPath drops the trailing slash: "a/../b/" becomes "/b"
  // here and "/b/" on the next line.
  std::string out = path.front() == '/' ? cleanPath(path) : cleanPath("/" + std::string(path));
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

void Router::handle(std::string path, HttpHandler& handler) {
  routes_.emplace_back(std::move(path), &handler);
}

HttpResponse Router::serve(const HttpRequest& req) {
  if (req.target == "*") {
    if (req.method == "OPTIONS") return {200, {}, ""};
    return badRequest();
  }
  std::optional<std::string_view> pathAndQuery = targetPath(req.target);
  if (!pathAndQuery) return badRequest();
  size_t mark = pathAndQuery->find('?');
  std::string_view rawPath = pathAndQuery->substr(0, mark);
  std::string path;
  // The path is decoded before it is compared, so a malformed escape is a bad request rather than
  // a 404.
  if (!percentDecode(rawPath, false, &path)) return badRequest();
  if (path.empty()) path = "/";

  std::string canonical = canonicalPath(path);
  // Any difference between the decoded path and its canonical form redirects. "/a//b" goes to
  // "/a/b", and the Location is escaped again from the canonical text.
  if (canonical != path) {
    std::string location = escapePath(canonical);
    // The query is carried over only when something follows the '?'; a bare trailing '?' is
    // dropped.
    if (mark != std::string_view::npos && mark + 1 < pathAndQuery->size()) {
      location += pathAndQuery->substr(mark);
    }
    return redirect(location, req.method);
  }
  // Routes match the decoded path exactly and are tried in the order they were added, so the first
  // of two equal paths wins.
  for (const auto& [route, handler] : routes_) {
    if (route == path) return handler->serve(req);
  }
  return notFound();
}
