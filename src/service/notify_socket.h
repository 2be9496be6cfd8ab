// Readiness and status for the service manager: one datagram per message to
// the socket it names.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

// What the service tells its manager; tests put a recorder in its place.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Start-up or a reload is done; status says what runs.
  virtual void ready(std::string_view status) const = 0;
  // A reload's load begins; the manager holds further reloads until ready().
  virtual void reloading() const = 0;
  virtual void stopping() const = 0;
};

// The socket named by the manager (a path, or "@name" in the abstract
// namespace); without a name every send does nothing. Sends never wait and
// their failures are ignored: a manager that went away must not stop the
// service. Thread-safe: each send is one datagram on a descriptor that
// never changes.
//
// A name that can never be reached (relative, too long, nothing there, a
// socket of another kind) is found at construction, by connecting a socket
// of the same kind once, and kept in problem(), so that the service can say
// why its manager will hear nothing.
class NotifySocket : public Notifier {
 public:
  explicit NotifySocket(std::string_view name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // One message of "KEY=value" lines.
  void send(std::string_view message) const;

  void ready(std::string_view status) const override;
  void reloading() const override;
  void stopping() const override;

  // Why the named socket cannot be used; none without a name.
  const MaybeError& problem() const { return problem_; }

 private:
  MaybeError problem_;
  int fd_ = -1;
  std::string address_;  // a sockaddr_un, as long as the name needs
};
