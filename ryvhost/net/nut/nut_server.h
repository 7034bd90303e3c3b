// The NUT network protocol server: listening sockets and client
// connections in the host's loop, speaking nut/'s protocol over the units
// (nut_upses).
//
// Nothing a client does can hold up the loop: sockets are non-blocking; a
// client's input is taken as it comes (its lines bounded by the protocol
// session) and its replies are sent as the socket takes them; while more
// than kMaxPendingOutput waits to be sent, its input is left unread. A
// client silent for the idle time-out is disconnected; past max_clients a
// new client gets "ERR ACCESS-DENIED" and is disconnected. Out of file
// descriptors, new clients wait (acceptor.h).
//
// Threads: the host thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nut/protocol.h"
#include "ryvhost/base/acceptor.h"
#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"

namespace ryvhost {

class NutServer {
 public:
  static constexpr std::size_t kMaxPendingOutput = 64 * 1024;

  // Binds and listens on every configured address (a host name may give
  // several). Throws std::runtime_error naming the address that fails.
  // REQUIRES: `upses`, `loop` and `log` outlive the server.
  NutServer(const NutConfig& config, nut::UpsDirectory& upses, EventLoop& loop, HostLog& log);
  ~NutServer();
  NutServer(const NutServer&) = delete;
  NutServer& operator=(const NutServer&) = delete;

  // The addresses listened on, as bound ("127.0.0.1:3493", "[::1]:3493").
  const std::vector<std::string>& addresses() const { return addresses_; }
  // Whether a primary set FSD on the UPS of that name.
  bool forced_shutdown(std::string_view ups) const { return protocol_.forced_shutdown(ups); }

 private:
  class Client;
  friend class Client;
  void take(int fd, const sockaddr_storage& peer, Clock::time_point now);
  void closed(Client& client);

  const NutConfig& config_;
  EventLoop& loop_;
  HostLog& log_;
  nut::Server protocol_;
  std::vector<std::unique_ptr<Acceptor>> listeners_;
  std::vector<std::string> addresses_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::uint64_t refused_ = 0;  // clients turned away at the cap
  Clock::time_point last_refusal_logged_{};
};

}  // namespace ryvhost
