// The idle list: kept-alive connections waiting for their next request, in
// the order they fell idle, so that when descriptors run out the one idle
// the longest can be closed to let a new connection in. Free of sockets: a
// connection is whatever can say whether its next request has begun and
// can be closed.
#pragma once

class IdleConnections {
 public:
  IdleConnections() = default;
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // What the list needs of a connection it may close.
  class Connection {
   public:
    // Whether bytes of the next request have arrived, though the wait for
    // them has not yet returned.
    virtual bool requestBegun() noexcept = 0;
    // Closes the connection, which frees its descriptor at once and ends
    // its wait.
    virtual void closeIdle() noexcept = 0;

   protected:
    Connection() = default;
    Connection(const Connection&) = default;
    Connection& operator=(const Connection&) = default;
    ~Connection() = default;
  };

  // A connection counts as idle while its Mark lives. The mark stays in
  // place (it lives in the connection's coroutine frame) and unlinks itself
  // however the wait ends, the frame's destruction included. Each change
  // costs O(1).
  class Mark {
   public:
    Mark(IdleConnections& list, Connection& connection) : list_(list), connection_(connection) {
      list_.pushBack(this);
    }
    ~Mark() { list_.unlink(this); }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

   private:
    friend class IdleConnections;
    IdleConnections& list_;
    Connection& connection_;
    Mark* prev_ = nullptr;
    Mark* next_ = nullptr;
    bool linked_ = false;
  };

  bool empty() const noexcept { return head_ == nullptr; }

  // Closes the connection idle the longest; false when no connection is
  // idle. One whose next request has begun is no longer idle: it leaves the
  // list unclosed, since closing it would lose that request.
  bool closeOldest() noexcept;

 private:
  void pushBack(Mark* m) noexcept;
  void unlink(Mark* m) noexcept;

  Mark* head_ = nullptr;
  Mark* tail_ = nullptr;
};
