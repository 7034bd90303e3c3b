// A listening socket of one of the host's servers (NUT, HTTP) in the
// loop: accepts its connections and hands each to the server.
//
// Out of file descriptors (EMFILE: the host's own limit; ENFILE: the
// system's), accept4 fails without taking the connection, so the socket stays
// readable: watched, it would wake the loop at once, again and again. The
// acceptor stops watching it instead, and its clients wait in the socket's
// backlog; it logs that once, looks again every kRetryInterval or as soon as
// the server says a connection closed (connection_closed()), and logs when
// it has caught up with its backlog again. A server that has no room for
// another client (has_room) is not watched either, until a connection closes.
//
// Threads: the host thread only.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"

namespace ryvhost {

class Acceptor final : public Pollable {
 public:
  static constexpr auto kRetryInterval = std::chrono::milliseconds(250);

  // Takes over the connection's descriptor (non-blocking, close-on-exec).
  using Take = std::function<void(int fd, const sockaddr_storage& peer, Clock::time_point now)>;

  // Takes over `listen_fd`, a non-blocking listening socket, and adds
  // itself to `loop`. `server` names the server in the log ("NUT server").
  // `has_room`, if given, says whether the server takes another connection
  // now. REQUIRES: `loop` and `log` outlive the acceptor.
  Acceptor(int listen_fd, std::string server, EventLoop& loop, HostLog& log, Take take,
           std::function<bool()> has_room = {});
  ~Acceptor() override;
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // As bound: "127.0.0.1:3493".
  const std::string& address() const { return address_; }
  // A connection of the server closed: a descriptor, and a place, are free.
  void connection_closed();

  int fd() const override { return fd_; }
  bool wants_read() const override;
  std::optional<Clock::time_point> deadline() const override { return retry_at_; }
  void on_readable(Clock::time_point now, bool hung_up) override;
  void on_deadline(Clock::time_point now) override;

 private:
  void accept_waiting(Clock::time_point now);
  void out_of_descriptors(int error, Clock::time_point now);

  int fd_;
  std::string server_;
  std::string address_;
  EventLoop& loop_;
  HostLog& log_;
  Take take_;
  std::function<bool()> has_room_;
  std::optional<Clock::time_point> retry_at_;  // set while out of descriptors
  bool short_logged_ = false;  // the shortage was logged and has not been overcome yet
};

}  // namespace ryvhost
