#include "router.h"

#include <optional>

#include "format.h"

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

HttpResponse notFound() {
  return {404,
          {{"Content-Type", std::string(kPlainText)}, {"X-Content-Type-Options", "nosniff"}},
          "404 page not found\n"};
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters a path may carry unescaped in a Location header.
bool pathSafe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos;
}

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
  if (method == "GET" || method == "HEAD") {
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + htmlEscape(location) + "\">Temporary Redirect</a>.\n";
  }
  return res;
}

// The path of an origin-form ("/p?q") or absolute-form ("http://h/p?q")
// target; none for anything else.
std::optional<std::string_view> targetPath(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target;
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  size_t slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return std::string_view("/");
  rest.remove_prefix(slash);
  return rest;
}

}  // namespace

bool percentDecode(std::string_view in, bool plusAsSpace, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      *out += ' ';
    } else {
      *out += c;
    }
  }
  return true;
}

std::string canonicalPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::string_view rest = path;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(seg);
  }
  std::string out;
  for (std::string_view seg : segments) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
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
  if (!percentDecode(rawPath, false, &path)) return badRequest();
  if (path.empty()) path = "/";

  std::string canonical = canonicalPath(path);
  if (canonical != path) {
    std::string location = escapePath(canonical);
    if (mark != std::string_view::npos && mark + 1 < pathAndQuery->size()) {
      location += pathAndQuery->substr(mark);
    }
    return redirect(location, req.method);
  }
  for (const auto& [route, handler] : routes_) {
    if (route == path) return handler->serve(req);
  }
  return notFound();
}
