// The idle list: connections closed in the order they fell idle, one that
// wakes leaving it from anywhere, one whose request has begun never closed.
#include "idle_connections.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

// A connection that notes its close in a shared string of names.
class FakeConnection final : public IdleConnections::Connection {
 public:
  FakeConnection(char name, std::string* closed) : name_(name), closed_(closed) {}
  bool requestBegun() noexcept override { return begun; }
  void closeIdle() noexcept override { closed_->push_back(name_); }

  bool begun = false;

 private:
  char name_;
  std::string* closed_;
};

class IdleList : public ::testing::Test {
 protected:
  FakeConnection& connection(char name) {
    return conns_.try_emplace(name, name, &closed_).first->second;
  }
  void fallIdle(char name) { marks_[name].emplace(list_, connection(name)); }
  void wake(char name) { marks_[name].reset(); }
  void fallIdle(const std::string& names) {
    for (char c : names) fallIdle(c);
  }
  void wake(const std::string& names) {
    for (char c : names) wake(c);
  }
  // Closes the oldest until none is left: the names in the order closed.
  // Each call that says it closed one closed exactly one; a list that never
  // empties fails rather than loops.
  std::string closeAll() {
    closed_.clear();
    for (size_t before = 0; before < 10 && list_.closeOldest(); before = closed_.size()) {
      EXPECT_EQ(closed_.size(), before + 1);
    }
    EXPECT_TRUE(list_.empty());
    return closed_;
  }

  IdleConnections list_;
  std::string closed_;
  std::map<char, FakeConnection> conns_;
  // Last: the marks unlink themselves from list_ as they go.
  std::map<char, std::optional<IdleConnections::Mark>> marks_;
};

TEST_F(IdleList, EmptyClosesNothing) {
  EXPECT_TRUE(list_.empty());
  EXPECT_FALSE(list_.closeOldest());
  fallIdle("ab");
  EXPECT_FALSE(list_.empty());
  wake("ba");
  EXPECT_TRUE(list_.empty());
  EXPECT_FALSE(list_.closeOldest());
  EXPECT_EQ(closed_, "");
}

TEST_F(IdleList, ClosesTheOneIdleTheLongestFirst) {
  fallIdle("abc");
  ASSERT_TRUE(list_.closeOldest());
  EXPECT_EQ(closed_, "a");
  EXPECT_EQ(closeAll(), "bc");
}

// Whichever wakes, first, last or between, leaves the rest in order.
TEST_F(IdleList, AConnectionThatWakesLeavesTheList) {
  const struct {
    std::string wakes, closed;
  } cases[] = {
      {"a", "bcd"}, {"b", "acd"}, {"d", "abc"}, {"bc", "ad"}, {"ad", "bc"}, {"dcba", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("wakes " + c.wakes);
    fallIdle("abcd");
    wake(c.wakes);
    EXPECT_EQ(closeAll(), c.closed);
    wake("abcd");
  }
}

TEST_F(IdleList, FallingIdleAgainGoesToTheBack) {
  fallIdle("abc");
  wake('a');
  fallIdle('a');
  wake('c');
  fallIdle('c');
  EXPECT_EQ(closeAll(), "bac");
}

// A closed connection's wait ends afterwards: its mark goes without
// disturbing those idle since.
TEST_F(IdleList, AClosedConnectionsMarkEndsLater) {
  fallIdle("abc");
  ASSERT_TRUE(list_.closeOldest());
  EXPECT_EQ(closed_, "a");
  wake('a');
  fallIdle('d');
  EXPECT_EQ(closeAll(), "bcd");
}

// One whose next request has begun arriving is no longer idle: it leaves
// the list unclosed, and the next one is closed instead.
TEST_F(IdleList, OneWhoseRequestHasBegunIsPassedOver) {
  fallIdle("abc");
  connection('a').begun = true;
  connection('c').begun = true;
  ASSERT_TRUE(list_.closeOldest());
  EXPECT_EQ(closed_, "b");
  EXPECT_FALSE(list_.closeOldest());
  EXPECT_TRUE(list_.empty());
  EXPECT_EQ(closed_, "b");
  // Its wait then ends as any other's.
  wake("ac");
  fallIdle('d');
  EXPECT_EQ(closeAll(), "d");
}

}  // namespace
