// Readiness and status for the service manager: one datagram per message to
// the socket it names.
#pragma once

#include <string>
#include <string_view>

// The socket named by the manager (a path, or "@name" in the abstract
// namespace); without a name every send does nothing. Sends never wait and
// their failures are ignored: a manager that went away must not stop the
// service. Thread-safe: each send is one datagram on a descriptor that
// never changes.
class NotifySocket {
 public:
  explicit NotifySocket(std::string_view name);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // One message of "KEY=value" lines.
  void send(std::string_view message) const;

  void ready(std::string_view status) const;
  // A reload's load begins; the manager holds further reloads until ready().
  void reloading() const;
  void stopping() const;

 private:
  int fd_ = -1;
  std::string address_;  // a sockaddr_un, as long as the name needs
};
