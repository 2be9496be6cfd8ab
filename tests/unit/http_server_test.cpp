#include "http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "all_descriptors_taken.h"
#include "format.h"
#include "gunzip.h"
#include "metrics_handler.h"
#include "router.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- a small blocking HTTP client over a raw socket -------------------------

struct WireResponse {
  std::string statusLine;
  HeaderLines headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (equalsIgnoreCase(k, name)) return v;
    }
    return std::nullopt;
  }
};

class Client {
 public:
  // A non-zero receiveBuffer makes a client that reads slowly stall the
  // server's writes sooner.
  explicit Client(int port, int receiveBuffer = 0) : Client() {
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    connectTo(port);
  }
  // Not connected yet: the descriptor is taken now, the connection later.
  Client() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {}
  ~Client() { close(fd_); }

  bool connectTo(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    return connected_;
  }

  bool connected() const { return connected_; }

  int localPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // The end of the client's side, as a client that gives up mid-request
  // sends it; the server's side stays open to read.
  void finishSending() { ::shutdown(fd_, SHUT_WR); }

  // Errors are ignored: a server may answer and close before all is sent.
  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  // One response; none when the connection ends or stalls first.
  std::optional<WireResponse> read(bool head = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    WireResponse res;
    std::string_view lines(buf_.data(), end);
    size_t eol = lines.find("\r\n");
    res.statusLine = std::string(lines.substr(0, eol));
    while (eol != std::string_view::npos) {
      lines.remove_prefix(eol + 2);
      eol = lines.find("\r\n");
      std::string_view line = lines.substr(0, eol);
      size_t colon = line.find(": ");
      res.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    buf_.erase(0, end + 4);
    if (head) return res;
    if (auto len = res.header("Content-Length")) {
      if (!take(std::stoul(*len), &res.body)) return std::nullopt;
    } else if (res.header("Transfer-Encoding") == "chunked") {
      if (!readChunks(&res.body)) return std::nullopt;
    } else {
      while (fill()) {
      }
      res.body = std::move(buf_);
      buf_.clear();
    }
    return res;
  }

  // True when the server closes the connection within `limit`, having sent
  // nothing more.
  bool closedWithin(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    char c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

  // True when nothing arrives and the connection stays open for `span`.
  bool quietFor(std::chrono::milliseconds span) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(span.count())) == 0;
  }

  // True when something arrives, or the connection ends, within `span`.
  bool readableWithin(std::chrono::milliseconds span) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(span.count())) == 1;
  }

 private:
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return false;
    char tmp[65536];
    ssize_t n = recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool take(size_t n, std::string* out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out->append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool readChunks(std::string* out) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) return false;
      }
      size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      buf_.erase(0, eol + 2);
      if (!take(size, out)) return false;
      std::string crlf;
      if (!take(2, &crlf) || crlf != "\r\n") return false;
      if (size == 0) return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// ---- the server under test ---------------------------------------------------

// Label texts for every family below; fixed, so views into them stay valid.
const std::vector<std::string>& indexTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t;
    for (int i = 0; i < 3000; ++i) t.push_back(std::to_string(i));
    return t;
  }();
  return texts;
}

void addFamily(Snapshot* out, std::string_view name, int series) {
  auto labels = std::make_shared<std::vector<LabelPair>>();
  for (int i = 0; i < series; ++i) labels->push_back({"i", indexTexts()[i]});
  out->addFamily(name, "Help.", MetricType::kGauge);
  for (int i = 0; i < series; ++i) {
    // Values that do not compress away, so gzip bodies stay large too.
    out->addSample(static_cast<double>((i * 2654435761u) % 1000003) / 7.0,
                   std::span<const LabelPair>(&(*labels)[i], 1));
  }
  out->keep(std::move(labels));
}

// The records the server logs, for a test to wait on.
class LogCapture : public LogSink {
 public:
  void log(int, std::string_view msg, std::initializer_list<LogAttr>) override {
    std::lock_guard lock(mu_);
    msgs_.emplace_back(msg);
    logged_.notify_all();
  }
  // Whether the record `msg` is logged within `limit`.
  bool waitFor(const std::string& msg, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(
        lock, limit, [&] { return std::find(msgs_.begin(), msgs_.end(), msg) != msgs_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable logged_;
  std::vector<std::string> msgs_;
};

// "small" is a few bytes of exposition, "large" far more than 2048 even
// after gzip.
class HttpServerTest : public ::testing::Test {
 protected:
  explicit HttpServerTest(ServerLimits limits = {}) : server_(router_, log_, limits) {}

  void SetUp() override {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listenFd_, SOMAXCONN), 0);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    router_.handle("/metrics", metrics_);
    router_.handle("/huge", huge_);
    ASSERT_FALSE(server_.open(listenFd_));
    serving_ = std::thread([this] { served_ = server_.serve(); });
  }

  void TearDown() override {
    // Shutting the listener down fails the accept, which ends serving.
    shutdown(listenFd_, SHUT_RDWR);
    serving_.join();
    EXPECT_TRUE(served_.has_value());
  }

  std::string body(const std::string& target) {
    HttpResponse res = metrics_.serve({"GET", target, {}});
    return res.body;
  }

  MetricsHandler metrics_{[](Snapshot* out) {
    addFamily(out, "large", 3000);
    addFamily(out, "small", 1);
    return out->finish();
  }};
  // 8 MiB of body: more than a loopback connection's buffers take.
  struct Huge : HttpHandler {
    HttpResponse serve(const HttpRequest&) override {
      return {200, {{"Content-Type", "text/plain"}}, std::string(size_t{8} << 20, 'h')};
    }
  } huge_;
  Router router_;
  LogCapture log_;  // what the server logs
  HttpServer server_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread serving_;
  MaybeError served_;
};

std::string get(const std::string& target, const std::string& version = "HTTP/1.1",
                const std::string& extra = "") {
  return "GET " + target + " " + version + "\r\nHost: t\r\n" + extra + "\r\n";
}

TEST_F(HttpServerTest, FramingBySizeAndVersion) {
  enum Framing { kLength, kChunked, kUntilClose };
  const struct {
    const char* name;
    std::string version;
    std::string target;
    std::string extra;
    bool gzip;
    Framing framing;
  } cases[] = {
      {"1.1 small", "HTTP/1.1", "/metrics?name[]=small", "", false, kLength},
      {"1.1 large", "HTTP/1.1", "/metrics?name[]=large", "", false, kChunked},
      {"1.1 small gzip", "HTTP/1.1", "/metrics?name[]=small", "Accept-Encoding: gzip\r\n", true,
       kLength},
      {"1.1 large gzip", "HTTP/1.1", "/metrics?name[]=large", "Accept-Encoding: gzip\r\n", true,
       kChunked},
      {"1.0 small", "HTTP/1.0", "/metrics?name[]=small", "", false, kLength},
      {"1.0 large", "HTTP/1.0", "/metrics?name[]=large", "", false, kUntilClose},
      {"1.0 large gzip", "HTTP/1.0", "/metrics?name[]=large", "Accept-Encoding: gzip\r\n", true,
       kUntilClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(get(c.target, c.version, c.extra));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(res->header("Content-Type"),
              "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
    EXPECT_EQ(res->header("Content-Encoding"),
              c.gzip ? std::optional<std::string>("gzip") : std::nullopt);
    EXPECT_EQ(c.gzip ? gunzip(res->body) : res->body, body(c.target));
    EXPECT_EQ(res->header("Content-Length").has_value(), c.framing == kLength);
    EXPECT_EQ(res->header("Transfer-Encoding").has_value(), c.framing == kChunked);
    EXPECT_EQ(res->body.size() <= 2048u, c.framing == kLength) << res->body.size();
    if (c.framing == kUntilClose) continue;  // read to the end already
    if (c.version == "HTTP/1.0") {
      EXPECT_TRUE(client.closedWithin(5s)) << "1.0 without keep-alive stays open";
    } else {
      client.send(get("/metrics?name[]=small"));
      auto again = client.read();
      ASSERT_TRUE(again) << "1.1 connection not kept alive";
      EXPECT_EQ(again->body, body("/metrics?name[]=small"));
    }
  }
}

TEST_F(HttpServerTest, Http10KeepAliveOnRequest) {
  Client client(port_);
  client.send(get("/metrics?name[]=small", "HTTP/1.0", "Connection: keep-alive\r\n"));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("Connection"), "keep-alive");
  client.send(get("/metrics?name[]=small", "HTTP/1.0"));
  ASSERT_TRUE(client.read());
  EXPECT_TRUE(client.closedWithin(5s));
}

TEST_F(HttpServerTest, ConnectionCloseIsHonoured) {
  Client client(port_);
  client.send(get("/metrics?name[]=small", "HTTP/1.1", "Connection: close\r\n"));
  auto res = client.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->header("Connection"), "close");
  EXPECT_TRUE(client.closedWithin(5s));
}

TEST_F(HttpServerTest, HeadGetsHeadersOnly) {
  for (const char* target : {"/metrics?name[]=small", "/metrics?name[]=large"}) {
    SCOPED_TRACE(target);
    Client client(port_);
    client.send(std::string("HEAD ") + target + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto head = client.read(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(head->header("Content-Type").has_value());
    // Whatever follows must be the next response, not a body.
    client.send(get("/nowhere"));
    auto next = client.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->statusLine, "HTTP/1.1 404 Not Found");
  }
}

TEST_F(HttpServerTest, EveryMethodScrapes) {
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Client client(port_);
    client.send(std::string(method) +
                " /metrics?name[]=small HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
                get("/metrics?name[]=small"));
    for (int i = 0; i < 2; ++i) {
      auto res = client.read();
      ASSERT_TRUE(res) << "response " << i;
      EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
      EXPECT_EQ(res->body, body("/metrics?name[]=small"));
    }
  }
}

TEST_F(HttpServerTest, RoutingOverTheWire) {
  const struct {
    std::string request;
    std::string status;
    std::string header;
    std::string value;
    std::string body;
  } cases[] = {
      {get("/"), "HTTP/1.1 404 Not Found", "X-Content-Type-Options", "nosniff",
       "404 page not found\n"},
      {get("//metrics?x=1"), "HTTP/1.1 307 Temporary Redirect", "Location", "/metrics?x=1",
       "<a href=\"/metrics?x=1\">Temporary Redirect</a>.\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length", "0", ""},
      {"GET /metrics HTTP/1.1\r\nBroken header\r\n\r\n", "HTTP/1.1 400 Bad Request", "Connection",
       "close", "400 Bad Request"},
      {get("/metrics", "HTTP/2.0"), "HTTP/1.1 400 Bad Request", "Connection", "close",
       "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(port_);
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, c.status);
    EXPECT_EQ(res->header(c.header), c.value);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST_F(HttpServerTest, PipelinedRequestsAnsweredInOrder) {
  Client client(port_);
  client.send(get("/metrics?name[]=small") + get("/nope") + get("/metrics?name[]=large") +
              "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  const char* want[] = {"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK",
                        "HTTP/1.1 200 OK"};
  std::vector<std::string> bodies;
  for (const char* status : want) {
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, status);
    bodies.push_back(res->body);
  }
  EXPECT_EQ(bodies[0], body("/metrics?name[]=small"));
  EXPECT_EQ(bodies[2], body("/metrics?name[]=large"));
  EXPECT_EQ(bodies[3], "");
}

// Each request carries a second one as its body: a server that misreads the
// framing would answer that one too.
TEST_F(HttpServerTest, UntrustedFramingIsRefusedAndCloses) {
  const std::string smuggled = get("/nowhere");
  auto request = [&](const std::string& version, const std::string& headers) {
    return "POST /metrics?name[]=small " + version + "\r\n" + headers + "\r\n" + smuggled;
  };
  const std::string host = "Host: t\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"unknown coding", request("HTTP/1.1", host + "Transfer-Encoding: xchunked\r\n"), 501},
      {"gzip alone", request("HTTP/1.1", host + "Transfer-Encoding: gzip\r\n"), 501},
      {"gzip then chunked", request("HTTP/1.1", host + "Transfer-Encoding: gzip, chunked\r\n"),
       501},
      {"gzip then chunked on two lines",
       request("HTTP/1.1", host + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       501},
      {"chunked then gzip", request("HTTP/1.1", host + "Transfer-Encoding: chunked, gzip\r\n"),
       400},
      {"chunked twice", request("HTTP/1.1", host + "Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked twice on two lines",
       request("HTTP/1.1", host + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       400},
      {"no coding", request("HTTP/1.1", host + "Transfer-Encoding: ,\r\n"), 400},
      {"chunked with a length",
       request("HTTP/1.1", host + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n"), 400},
      {"a length with chunked",
       request("HTTP/1.1", host + "Content-Length: 0\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"unknown coding with a length",
       request("HTTP/1.1", host + "Transfer-Encoding: xchunked\r\nContent-Length: 0\r\n"), 400},
      {"chunked in HTTP/1.0", request("HTTP/1.0", "Transfer-Encoding: chunked\r\n"), 400},
      {"1.1 without Host", request("HTTP/1.1", "Content-Length: 0\r\n"), 400},
      {"1.1 with two Hosts", request("HTTP/1.1", host + "Host: u\r\nContent-Length: 0\r\n"), 400},
      {"1.0 with two Hosts", request("HTTP/1.0", host + "Host: u\r\nContent-Length: 0\r\n"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res);
    if (c.status == 400) {
      EXPECT_EQ(res->statusLine, "HTTP/1.1 400 Bad Request");
      EXPECT_EQ(res->body, "400 Bad Request");
    } else {
      EXPECT_EQ(res->statusLine, "HTTP/1.1 501 Not Implemented");
      EXPECT_EQ(res->body, "501 Not Implemented");
    }
    EXPECT_EQ(res->header("Connection"), "close");
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(client.closedWithin(5s)) << "the body was read as another request";
  }
}

TEST_F(HttpServerTest, TrustedFramingKeepsTheConnection) {
  const std::string chunkedBody = "5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"chunked",
       "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody},
      {"chunked in capitals and among empty elements",
       "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: , CHUNKED ,\r\n\r\n" + chunkedBody},
      {"1.0 without Host", "GET /metrics?name[]=small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request + get("/nowhere"));
    auto res = client.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
    auto next = client.read();
    ASSERT_TRUE(next) << "connection not kept";
    EXPECT_EQ(next->statusLine, "HTTP/1.1 404 Not Found");
  }
}

TEST_F(HttpServerTest, HeaderSizeLimitIsExact) {
  const std::string start = "GET /metrics?name[]=small HTTP/1.1\r\nHost: t\r\n";
  // One header line of the given total request size; a value this long must
  // not bring the server down.
  auto request = [&](size_t total) {
    std::string fixed = start + "X-Big: " + "\r\n\r\n";
    return start + "X-Big: " + std::string(total - fixed.size(), 'v') + "\r\n\r\n";
  };
  // And the same size spread over many short header lines.
  auto manyLines = [&](size_t total) {
    std::string r = start;
    std::string line = "X-Pad: " + std::string(1000, 'p') + "\r\n";
    while (r.size() + line.size() + 2 < total) r += line;
    return r + "X-End: " + std::string(total - r.size() - 11, 'e') + "\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string request;
    bool fits;
  } cases[] = {
      {"one line at the limit", request(kMaxHeaderBytes), true},
      {"one line a byte over", request(kMaxHeaderBytes + 1), false},
      {"many lines at the limit", manyLines(kMaxHeaderBytes), true},
      {"many lines a byte over", manyLines(kMaxHeaderBytes + 1), false},
      {"far over", request(3 * kMaxHeaderBytes), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(port_);
    client.send(c.request);
    auto res = client.read();
    ASSERT_TRUE(res);
    if (c.fits) {
      EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
    } else {
      EXPECT_EQ(res->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(client.closedWithin(5s));
    }
  }
  Client after(port_);
  after.send(get("/metrics?name[]=small"));
  ASSERT_TRUE(after.read()) << "server gone after large headers";
}

// Room for two unfinished 400 KiB headers, whose buffers grow to 512 KiB.
class SmallBudgetTest : public HttpServerTest {
 protected:
  SmallBudgetTest() : HttpServerTest({.headerBudget = 1 << 20}) {}

  // Whether a fresh connection gets a small scrape answered.
  bool served() {
    Client client(port_);
    client.send(get("/metrics?name[]=small"));
    auto res = client.read();
    return res && res->statusLine == "HTTP/1.1 200 OK";
  }
};

// Connections whose unfinished headers do not fit the budget beside the
// others are answered at once, not cut off at the header deadline, and the
// budget comes back when the rest go away.
TEST_F(SmallBudgetTest, HeaderFloodBeyondTheBudgetIsRefused) {
  const std::string unfinished =
      "GET /metrics HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(400 * 1024, 'v');
  constexpr int kFlooders = 8;
  std::vector<std::unique_ptr<Client>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<Client>(port_));
    flooders.back()->send(unfinished);
  }
  std::vector<bool> answered(kFlooders);
  int refused = 0;
  auto deadline = Clock::now() + 10s;
  while (refused < kFlooders - 2 && Clock::now() < deadline) {
    for (int i = 0; i < kFlooders; ++i) {
      if (answered[i] || !flooders[i]->readableWithin(10ms)) continue;
      answered[i] = true;
      auto res = flooders[i]->read();
      ASSERT_TRUE(res) << "flooder " << i << " cut off without an answer";
      EXPECT_EQ(res->statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
      EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(flooders[i]->closedWithin(5s));
      ++refused;
    }
  }
  EXPECT_GE(refused, kFlooders - 2);
  // The two that hold the budget give up. The server gives a share back
  // before it closes the connection, so once both see the close the budget
  // is free.
  for (int i = 0; i < kFlooders; ++i) {
    if (answered[i]) continue;
    flooders[i]->finishSending();
    EXPECT_TRUE(flooders[i]->closedWithin(5s)) << "flooder " << i << " never let go";
  }
  EXPECT_TRUE(served()) << "the budget did not come back after the flood";
}

// A parsed header gives its share back even while its connection stays open.
TEST_F(SmallBudgetTest, ParsedHeaderGivesItsShareBack) {
  Client big(port_);
  big.send(
      get("/metrics?name[]=small", "HTTP/1.1", "X-Big: " + std::string(600 * 1024, 'v') + "\r\n"));
  auto res = big.read();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
  for (int i = 0; i < 3; ++i) {
    Client other(port_);
    other.send(get("/metrics?name[]=small"));
    auto again = other.read();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->statusLine, "HTTP/1.1 200 OK");
  }
  big.send(get("/metrics?name[]=small"));
  auto again = big.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->statusLine, "HTTP/1.1 200 OK");
}

// Room for two responses of 8 MiB that their clients do not read.
class SmallResponseBudgetTest : public HttpServerTest {
 protected:
  SmallResponseBudgetTest() : HttpServerTest({.responseBudget = size_t{16} << 20}) {}

  std::optional<WireResponse> fetch(const std::string& target) {
    Client client(port_);
    client.send(get(target));
    return client.read();
  }
};

// Clients that ask and never read hold their responses only within the
// budget; beyond it a large answer is refused, a small one still served,
// and the room comes back when they go.
TEST_F(SmallResponseBudgetTest, UnreadResponsesAreBounded) {
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 2; ++i) {
    stalled.push_back(std::make_unique<Client>(port_, 4096));
    stalled.back()->send(get("/huge") + get("/huge") + get("/huge"));
  }
  std::optional<WireResponse> refused;
  auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    refused = fetch("/huge");
    ASSERT_TRUE(refused);
    if (refused->statusLine != "HTTP/1.1 200 OK") break;
  }
  EXPECT_EQ(refused->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(refused->body, "503 Service Unavailable");
  EXPECT_EQ(refused->header("Connection"), "close");
  auto small = fetch("/metrics?name[]=small");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->statusLine, "HTTP/1.1 200 OK");
  stalled.clear();
  std::optional<WireResponse> back;
  deadline = Clock::now() + 10s;
  do {
    back = fetch("/huge");
    ASSERT_TRUE(back);
  } while (back->statusLine != "HTTP/1.1 200 OK" && Clock::now() < deadline);
  EXPECT_EQ(back->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(back->body.size(), size_t{8} << 20);
}

// Deadlines short enough that waiting them out costs little.
class ShortDeadlineTest : public HttpServerTest {
 protected:
  static constexpr auto kDeadline = 300ms;
  ShortDeadlineTest() : HttpServerTest({.headerTimeout = kDeadline, .linger = 100ms}) {}
};

// Clients that stall in a header or in the body it skips are cut off after
// the deadline, without an answer; one that stays idle after a response is
// not. All run side by side to share the wait.
TEST_F(ShortDeadlineTest, HeaderAndBodyDeadlineButNoIdleLimit) {
  Client silent(port_), partial(port_), body(port_), idle(port_);
  idle.send(get("/metrics?name[]=small"));
  ASSERT_TRUE(idle.read());
  auto start = Clock::now();
  partial.send("GET /metrics HTTP/1.1\r\nHost:");
  body.send("POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel");
  EXPECT_TRUE(silent.quietFor(kDeadline * 2 / 3)) << "closed well before the deadline";
  for (Client* c : {&silent, &partial, &body}) {
    EXPECT_TRUE(c->closedWithin(10 * kDeadline)) << "a stalled client was never cut off";
  }
  EXPECT_GE(Clock::now() - start, kDeadline * 2 / 3);
  // Well past the deadline since its response, the idle connection serves.
  std::this_thread::sleep_until(start + 3 * kDeadline);
  idle.send(get("/metrics?name[]=small"));
  auto res = idle.read();
  ASSERT_TRUE(res) << "idle keep-alive connection was closed";
  EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, ConcurrentScrapes) {
  const std::string want = body("/metrics");
  std::atomic<int> good{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 6; ++t) {
    scrapers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Client client(port_);
        client.send(get("/metrics", "HTTP/1.1", "Connection: close\r\n"));
        auto res = client.read();
        if (res && res->statusLine == "HTTP/1.1 200 OK" && res->body == want) ++good;
      }
    });
  }
  for (std::thread& t : scrapers) t.join();
  EXPECT_EQ(good.load(), 60);
}

// The server's end of a loopback connection from `client`, found among this
// process's descriptors; -1 when there is none.
int serverEnd(int serverPort, const Client& client) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    sockaddr_in local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(local.sin_port) == serverPort && ntohs(peer.sin_port) == client.localPort()) {
      found = fd;
    }
  }
  closedir(dir);
  return found;
}

// Otherwise a response written in pieces waits for the client's delayed
// acknowledgement of the first.
TEST_F(HttpServerTest, AcceptedConnectionsSendWithoutDelay) {
  Client client(port_);
  client.send(get("/metrics?name[]=small"));
  ASSERT_TRUE(client.read());
  int fd = serverEnd(port_, client);
  ASSERT_GE(fd, 0);
  int noDelay = 0;
  socklen_t len = sizeof noDelay;
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len), 0);
  EXPECT_NE(noDelay, 0);
}

TEST(HttpServer, NonTemporaryAcceptFailureEndsServing) {
  // A socket that never listened: accept fails for good.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Router router;
  LogCapture log;
  HttpServer server(router, log);
  ASSERT_FALSE(server.open(fd));
  MaybeError err = server.serve();
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("invalid argument"), std::string::npos) << err->message();
}

TEST(AcceptBackoff, WaitsDoubleUpToOneSecond) {
  std::vector<std::string> got;
  std::chrono::milliseconds wait{0};
  for (int i = 0; i < 10; ++i) {
    wait = nextAcceptWait(wait);
    got.push_back(durationText(wait));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"5ms", "10ms", "20ms", "40ms", "80ms", "160ms", "320ms",
                                           "640ms", "1s", "1s"}));
  EXPECT_EQ(durationText(nextAcceptWait(std::chrono::milliseconds{0})), "5ms");
}

// The server's records go to the fixture's capture.
using AcceptFailureTest = HttpServerTest;

// While it lives, this process may open no more descriptors.
class NoNewDescriptors {
 public:
  NoNewDescriptors() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit none = saved_;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_NOFILE, &none);
  }
  ~NoNewDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// A process out of descriptors cannot accept; the server says so, waits and
// tries again, and serves the connection once descriptors are back.
TEST_F(AcceptFailureTest, OutOfDescriptorsTheServerWaitsAndAcceptsAgain) {
  Client client;
  {
    NoNewDescriptors none;
    ASSERT_TRUE(client.connectTo(port_));
    EXPECT_TRUE(log_.waitFor("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
                                 ": accept4: too many open files; retrying in 5ms",
                             10s));
  }
  client.send(get("/metrics?name[]=small"));
  auto res = client.read();
  ASSERT_TRUE(res) << "the server stopped accepting";
  EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
}

// A connection kept alive after one answered request, waiting for the next.
std::unique_ptr<Client> idleConnection(int port) {
  auto client = std::make_unique<Client>(port);
  client->send(get("/metrics?name[]=small"));
  EXPECT_TRUE(client->read());
  return client;
}

// Whether `client` is still served on its kept-alive connection.
bool stillServed(Client& client) {
  client.send(get("/metrics?name[]=small"));
  auto res = client.read();
  return res && res->statusLine == "HTTP/1.1 200 OK";
}

// Descriptors all held by idle kept-alive connections: the one idle the
// longest is closed to let a scraper in, the newer stays, and the log says
// what was closed and why.
TEST_F(AcceptFailureTest, OutOfDescriptorsTheLongestIdleConnectionMakesRoom) {
  auto oldest = idleConnection(port_);
  auto newer = idleConnection(port_);
  // UBSan's check of a virtual call needs a descriptor the first time it
  // meets a type: the server's log call meets the capture here, while there
  // are descriptors.
  static_cast<LogSink&>(log_).log(kInfo, "descriptors run out next", {});
  Client scraper;
  {
    AllDescriptorsTaken all;
    ASSERT_TRUE(scraper.connectTo(port_));
    scraper.send(get("/metrics?name[]=small"));
    auto res = scraper.read();
    ASSERT_TRUE(res) << "no room was made for the scraper";
    EXPECT_EQ(res->statusLine, "HTTP/1.1 200 OK");
    EXPECT_TRUE(oldest->closedWithin(5s)) << "the longest idle connection is still open";
    EXPECT_TRUE(stillServed(*newer)) << "a newer idle connection was closed too";
  }
  EXPECT_TRUE(log_.waitFor("http: Accept error: accept tcp 127.0.0.1:" + std::to_string(port_) +
                               ": accept4: too many open files; closed 1 idle connection",
                           10s));
}

// Idle connections are closed only for want of descriptors.
TEST_F(AcceptFailureTest, WithDescriptorsToSpareIdleConnectionsStayOpen) {
  auto oldest = idleConnection(port_);
  auto newer = idleConnection(port_);
  for (int i = 0; i < 3; ++i) {
    Client scraper(port_);
    EXPECT_TRUE(stillServed(scraper));
  }
  EXPECT_TRUE(stillServed(*oldest)) << "the oldest idle connection was closed";
  EXPECT_TRUE(stillServed(*newer)) << "the newer idle connection was closed";
}

}  // namespace
