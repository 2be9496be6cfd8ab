// The idle list: a doubly linked list through the marks themselves, so that
// falling idle and waking allocate nothing.
#include "idle_connections.h"

bool IdleConnections::closeOldest() noexcept {
  while (Mark* oldest = head_) {
    unlink(oldest);
    if (oldest->connection_.requestBegun()) continue;
    oldest->connection_.closeIdle();
    return true;
  }
  return false;
}

void IdleConnections::pushBack(Mark* m) noexcept {
  m->prev_ = tail_;
  m->next_ = nullptr;
  (tail_ ? tail_->next_ : head_) = m;
  tail_ = m;
  m->linked_ = true;
}

void IdleConnections::unlink(Mark* m) noexcept {
  if (!m->linked_) return;
  (m->prev_ ? m->prev_->next_ : head_) = m->next_;
  (m->next_ ? m->next_->prev_ : tail_) = m->prev_;
  m->prev_ = m->next_ = nullptr;
  m->linked_ = false;
}
