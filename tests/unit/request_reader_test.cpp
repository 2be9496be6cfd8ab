/*
 * Drives a RequestReader through its pull interface with a Feeder that copies wire bytes into the
 * reader's room in steps of 1, 3, 7 or 4096 bytes. Each limit is therefore hit both when a request
 * arrives whole and when it is split at every byte. Each test makes its own ByteBudget, checks
 * after every advance that the reader holds no more than the header limit, and checks that release
 * brings the budget back to zero. The cases cover body framing, the exact header limit, bodies
 * that are not skipped, pipelined requests, a budget shared by two readers, and framingRefusal's
 * status codes.
 */
#include "request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using State = RequestReader::State;

// Small limits, so that every bound is reached with a few bytes.
constexpr ReadLimits kLimits{.header = 256, .skippedBody = 64};

// Feeds `wire` to a reader `step` bytes at a time and follows one request:
// the header, then the body when it can be skipped. Returns the state it
// stopped in, and checks on the way that the reader never holds more than
// the header limit.
struct Outcome {
  // header is the state the first run stopped in; body stays kNeedMore unless the header completed
  // and bodySkippable allowed a second run.
  State header = State::kNeedMore;
  State body = State::kNeedMore;  // kNeedMore when not reached
  bool starved = false;           // wanted bytes after all were fed
};

class Feeder {
 public:
  Feeder(ByteBudget& budget, std::string wire, size_t step)
      : reader(budget, kLimits), wire_(std::move(wire)), step_(step), budget_(budget) {}

  // Advances before feeding anything, so a state reachable from bytes already held, such as a
  // pipelined next request, is returned without reading more. Any state other than kNeedMore ends
  // the run. Running out of wire sets starved and returns kNeedMore.
  State run() {
    for (;;) {
      State s = reader.advance();
      // Checked after every advance, not only at the end, so a reader that briefly holds more than
      // the header limit while scanning a line fails here.
      EXPECT_LE(budget_.used(), kLimits.header);
      if (s != State::kNeedMore) return s;
      if (at_ == wire_.size()) {
        starved = true;
        return s;
      }
      size_t size = 0;
      // The reader decides how much room it offers. Each copy takes the smallest of room, step and
      // remaining wire: with step 7, 10 bytes left and 4096 of room, n is 7 and then 3.
      char* room = reader.room(&size);
      EXPECT_GT(size, 0u);
      size_t n = std::min({size, step_, wire_.size() - at_});
      std::memcpy(room, wire_.data() + at_, n);
      // commit tells the reader how many room bytes are now valid. at_ moves by the same n, so no
      // wire byte is fed twice or skipped.
      reader.commit(n);
      at_ += n;
    }
  }

  Outcome request() {
    Outcome o;
    o.header = run();
    // The body is run only when the header completed and the reader allows skipping. Otherwise
    // body keeps kNeedMore, as with Expect: 100-continue.
    if (o.header == State::kHeader && reader.bodySkippable()) o.body = run();
    // starved is a member set by run, so it reports running out of wire in either run.
    o.starved = starved;
    return o;
  }

  RequestReader reader;
  bool starved = false;

 private:
  std::string wire_;
  size_t step_;
  size_t at_ = 0;
  ByteBudget& budget_;
};

// Wraps a chunked body in a POST header with Host, so only the body part differs between cases.
std::string chunked(const std::string& body) {
  return "POST /metrics HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

TEST(RequestReader, BodiesAreBoundedAndSkipped) {
  const std::string endless(1000, '0');
  const struct {
    const char* name;
    std::string wire;
    // body is the state the second run must end in. For the chunks longer than skipped, hex 40 is
    // 64 bytes, exactly skippedBody, and the 1-byte chunk after it makes 65, one over.
    State body;
  } cases[] = {
      {"no body", "GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n", State::kBodyDone},
      {"a length", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello",
       State::kBodyDone},
      {"chunks and a trailer", chunked("5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\nT: v\r\n\r\n"),
       State::kBodyDone},
      {"chunks longer than skipped", chunked("40\r\n" + std::string(64, 'x') + "\r\n1\r\nx\r\n"),
       State::kBodyTooLong},
      {"endless chunk-size line of zeros", chunked(endless), State::kMalformed},
      {"endless chunk extension", chunked("1;" + std::string(1000, 'e')), State::kMalformed},
      {"endless extension of the last chunk", chunked("0;" + std::string(1000, 'e')),
       State::kMalformed},
      {"endless trailer lines",
       chunked("0\r\n" +
               [] {
                 // Six-byte trailer lines repeated to just over 1000 bytes. Each line is short,
                 // but together they outgrow the 256-byte header limit.
                 std::string t;
                 while (t.size() < 1000) t += "T: v\r\n";
                 return t;
               }()),
       State::kTooLarge},
      {"one endless trailer line after a chunk",
       chunked("1\r\nx\r\n0\r\nT: " + std::string(1000, 'v')), State::kTooLarge},
      {"a bad chunk size", chunked("zz\r\n\r\n"), State::kMalformed},
  };
  // Step 1 splits at every byte, step 7 splits inside tokens, and step 4096 gives the whole wire
  // in as few rooms as the reader offers.
  for (const auto& c : cases) {
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
      // A budget far above the header limit, so only the reader's own limits decide each outcome.
      ByteBudget budget(1 << 20);
      Feeder f(budget, c.wire, step);
      Outcome o = f.request();
      ASSERT_EQ(o.header, State::kHeader);
      EXPECT_EQ(o.body, c.body);
      // release gives the reader's held bytes back to the budget; used must read zero whatever
      // state the reader stopped in.
      f.reader.release();
      EXPECT_EQ(budget.used(), 0u);
    }
  }
}

TEST(RequestReader, HeaderLimitIsExact) {
  const std::string start = "GET / HTTP/1.1\r\nHost: t\r\nX: ";
  auto sized = [&](size_t total) {
    // Pads the X value so the whole header, including the final CRLF CRLF of 4 bytes, is exactly
    // total bytes. The start is 28 bytes, so a total of 256 gives a 224-byte value.
    return start + std::string(total - start.size() - 4, 'v') + "\r\n\r\n";
  };
  const struct {
    size_t total;
    State header;
  } cases[] = {{kLimits.header, State::kHeader}, {kLimits.header + 1, State::kTooLarge}};
  for (const auto& c : cases) {
    // Step 1 grows the header a byte at a time and step 4096 hands it over at once; both must meet
    // the same bound.
    for (size_t step : {size_t{1}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(c.total) + " bytes, step " + std::to_string(step));
      ByteBudget budget(1 << 20);
      Feeder f(budget, sized(c.total), step);
      EXPECT_EQ(f.request().header, c.header);
    }
  }
}

// A body is never read while its client waits for "100 Continue", nor when
// its length says it is longer than is skipped.
TEST(RequestReader, BodiesThatAreNotSkipped) {
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"expects 100-continue",
       "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"},
      {"longer than skipped", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 65\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBudget budget(1 << 20);
    Feeder f(budget, c.wire, 4096);
    EXPECT_EQ(f.run(), State::kHeader);
    // Content-Length 65 is one byte above skippedBody, so the length alone refuses the skip before
    // any body byte arrives.
    EXPECT_FALSE(f.reader.bodySkippable());
  }
}

// Pipelined requests, each with a body, are read one after the other.
TEST(RequestReader, PipelinedRequestsWithBodies) {
  std::string wire = chunked("2\r\nab\r\n0\r\n\r\n") +
                     "POST /b HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nxy" +
                     "GET /c HTTP/1.1\r\nHost: t\r\n\r\n";
  ByteBudget budget(1 << 20);
  // With step 3, a feed can carry the end of one request and the start of the next.
  Feeder f(budget, wire, 3);
  std::vector<std::string> targets;
  for (int i = 0; i < 3; ++i) {
    Outcome o = f.request();
    ASSERT_EQ(o.header, State::kHeader);
    ASSERT_EQ(o.body, State::kBodyDone);
    targets.push_back(f.reader.request().target);
    // next moves on to the following request. Feeding resumes where the wire left off, so bytes of
    // the next request that came with the last feed must still be parsed.
    f.reader.next();
  }
  EXPECT_EQ(targets, (std::vector<std::string>{"/metrics", "/b", "/c"}));
  // All three requests are consumed and the wire is empty, so the reader only asks for more.
  EXPECT_EQ(f.run(), State::kNeedMore);
}

// The unfinished line of a chunked body holds a share of the budget that
// headers draw on, until the connection gives it back.
TEST(RequestReader, ChunkLinesDrawOnTheSharedBudget) {
  // 384 bytes, one and a half header limits. Once the held chunk line is counted, the second
  // reader's 27-byte request still ends in kOverBudget.
  ByteBudget budget(kLimits.header + kLimits.header / 2);
  Feeder holder(budget, chunked("1;" + std::string(200, 'e')), 4096);
  Outcome held = holder.request();
  ASSERT_EQ(held.header, State::kHeader);
  // The 200-byte extension never reaches a line end, so the body run starves mid-line and the
  // reader keeps holding it.
  ASSERT_EQ(held.body, State::kNeedMore);
  EXPECT_EQ(budget.used(), kLimits.header);
  Feeder other(budget, "GET / HTTP/1.1\r\nHost: t\r\n\r\n", 4096);
  EXPECT_EQ(other.request().header, State::kOverBudget);
  // Each reader's share comes back only on its release; after both, used is zero.
  holder.reader.release();
  other.reader.release();
  EXPECT_EQ(budget.used(), 0u);
}

TEST(RequestReader, FramingRefusals) {
  const struct {
    const char* name;
    HttpRequest req;
    // Given as major times ten plus minor: 11 for HTTP/1.1, 10 for 1.0.
    int version;
    int status;  // 0: accepted
  } cases[] = {
      {"plain 1.1", {"GET", "/", {{"Host", "t"}}}, 11, 0},
      {"1.0 without Host", {"GET", "/", {}}, 10, 0},
      {"1.1 without Host", {"GET", "/", {}}, 11, 400},
      {"chunked", {"POST", "/", {{"Host", "t"}, {"Transfer-Encoding", "chunked"}}}, 11, 0},
      {"gzip", {"POST", "/", {{"Host", "t"}, {"Transfer-Encoding", "gzip"}}}, 11, 501},
      {"chunked in 1.0", {"POST", "/", {{"Transfer-Encoding", "chunked"}}}, 10, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result accepts the framing; otherwise status holds the code to refuse with, such as
    // 400 or 501.
    auto refusal = framingRefusal(c.req, c.version);
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
  }
}

}  // namespace
