/*
 * Checks Router::serve on a Router with one handler, a Recorder at /metrics that logs method and
 * target and answers 200. Targets that match /metrics reach the handler under every method tried.
 * Other paths get a 404, non-canonical paths a 307 to their cleaned form, OPTIONS * a bare 200,
 * and unusable targets a 400. None of these reach the handler.
 */
#include "router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class Recorder : public HttpHandler {
 public:
  HttpResponse serve(const HttpRequest& req) override {
    // Records method and target as the handler received them, so tests can check what the router
    // passed on.
    seen.push_back(req.method + " " + req.target);
    return {200, {{"Content-Type", "x/handled"}}, "handled"};
  }
  std::vector<std::string> seen;
};

class RouterTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fixture, so seen starts empty.
  RouterTest() { router_.handle("/metrics", metrics_); }
  HttpResponse serve(std::string method, std::string target) {
    return router_.serve({std::move(method), std::move(target), {}});
  }
  Recorder metrics_;
  Router router_;
};

TEST_F(RouterTest, MetricsForEveryMethod) {
  // A query, a percent-encoded letter and an absolute-form target must all match /metrics.
  const char* targets[] = {"/metrics", "/metrics?x=1", "/metric%73", "http://host:1/metrics?a"};
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "BREW"}) {
    for (const char* target : targets) {
      SCOPED_TRACE(std::string(method) + " " + target);
      HttpResponse res = serve(method, target);
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "handled");
    }
  }
  // The first call was GET /metrics, and the router passed that target on unchanged.
  EXPECT_EQ(metrics_.seen.front(), "GET /metrics");
}

TEST_F(RouterTest, OtherPathsAreNotFound) {
  // Only an exact path matches: a trailing slash, another letter case, a longer path or /metrics
  // inside the query all miss.
  for (const char* target :
       {"/", "/metrics/", "/Metrics", "/metrics/x", "/metricsx", "/?x=/metrics", "http://h"}) {
    SCOPED_TRACE(target);
    HttpResponse res = serve("GET", target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.headers, (HeaderLines{{"Content-Type", "text/plain; charset=utf-8"},
                                        {"X-Content-Type-Options", "nosniff"}}));
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  EXPECT_TRUE(metrics_.seen.empty());
}

TEST_F(RouterTest, NonCanonicalPathsRedirect) {
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"//metrics", "/metrics"},
      {"//metrics?x=1", "/metrics?x=1"},
      {"//metrics?", "/metrics"},
      {"/./metrics", "/metrics"},
      {"/a/../metrics", "/metrics"},
      {"/../../metrics", "/metrics"},
      {"/metrics/.", "/metrics"},
      {"/metrics/./", "/metrics/"},
      {"/metrics//", "/metrics/"},
      {"/metrics/..", "/"},
      {"/..", "/"},
      {"/a%20b//c", "/a%20b/c"},
      {"/%2e/metrics", "/metrics"},
      {"/x//<\">?q=%41", "/x/%3C%22%3E?q=%41"},
  };
  // PUT is used so no link body is added. Each Location drops empty and dot segments, including a
  // %2e segment, and never lets .. climb above the root. An empty query is dropped, characters
  // such as < " > are percent-encoded, and an existing escape stays as sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse res = serve("PUT", c.target);
    EXPECT_EQ(res.status, 307);
    EXPECT_EQ(res.headers, (HeaderLines{{"Location", c.location}}));
    EXPECT_EQ(res.body, "");
  }
  EXPECT_TRUE(metrics_.seen.empty());
}

TEST_F(RouterTest, RedirectForGetCarriesALink) {
  for (const char* method : {"GET", "HEAD"}) {
    // For GET and HEAD the 307 also carries an HTML link whose href escapes & as &amp;.
    HttpResponse res = serve(method, "//metrics?a=1&b=2");
    EXPECT_EQ(res.status, 307);
    EXPECT_EQ(res.headers, (HeaderLines{{"Location", "/metrics?a=1&b=2"},
                                        {"Content-Type", "text/html; charset=utf-8"}}));
    EXPECT_EQ(res.body, "<a href=\"/metrics?a=1&amp;b=2\">Temporary Redirect</a>.\n");
  }
}

TEST_F(RouterTest, ServerWideOptions) {
  HttpResponse res = serve("OPTIONS", "*");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.headers.empty());
  EXPECT_EQ(res.body, "");
}

TEST_F(RouterTest, UnusableTargetsAreBadRequests) {
  // A bare * outside OPTIONS, a target without a leading slash, an empty target, CONNECT's
  // host:port form and broken percent escapes each get a 400.
  for (auto [method, target] : {std::pair{"GET", "*"},
                                {"GET", "metrics"},
                                {"GET", ""},
                                {"CONNECT", "host:443"},
                                {"GET", "/metrics%"},
                                {"GET", "/%zz"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    HttpResponse res = serve(method, target);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, "400 Bad Request");
  }
  EXPECT_TRUE(metrics_.seen.empty());
}

}  // namespace
