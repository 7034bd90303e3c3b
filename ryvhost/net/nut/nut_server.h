// The NUT network protocol server: listening sockets and client
// connections in the host's loop, speaking nut/'s protocol over the units
// (nut_upses).
//
// Nothing a client does can hold up the loop: sockets are non-blocking; a
// client's input is taken as it comes (its lines bounded by the protocol
// session) and its replies are sent as the socket takes them; while more
// than kMaxPendingOutput waits to be sent, its input is left unread. A
// client silent for the idle time-out is disconnected, and so is one whose
// request line, once begun, has not ended within the request time-out (one
// trickling bytes). Past max_clients, or max_clients_per_address from its
// address, a new client gets "ERR ACCESS-DENIED" and is disconnected: the
// refusal is followed by the end of the stream and what the client sends
// meanwhile is read and dropped for a while, so that it reads the refusal
// rather than a reset. Out of file descriptors, new clients wait
// (acceptor.h).
//
// Password guessing is paced per client address: past kFreeFailedLogins
// failed logins without a quiet minute between them, every answer from
// that address that judges credentials (right or wrong, so the wait tells
// nothing) is held back, twice as long after each further failure up to
// kMaxLoginDelay, with that connection's input left unread meanwhile; the
// loop and the other clients go on. The log gets the first failure from an
// address and then one line a minute with the count.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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
  // Refused clients whose refusal is still being read, at most; past that
  // one is closed at once.
  static constexpr std::size_t kRefusedHeldAtOnce = 8;
  static constexpr std::size_t kFreeFailedLogins = 3;
  static constexpr auto kFirstLoginDelay = std::chrono::milliseconds(250);
  static constexpr auto kMaxLoginDelay = std::chrono::seconds(5);
  // Failed logins are counted per address until one has been quiet this long.
  static constexpr auto kFailedLoginMemory = std::chrono::seconds(60);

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
  class Refused;
  class FailedLogins;
  friend class Client;
  void take(int fd, const sockaddr_storage& peer, Clock::time_point now);
  void refuse(int fd, const std::string& peer, const std::string& why, Clock::time_point now);
  void closed(Client& client);
  void done_refusing(Refused& refused);
  void judged(const nut::Session& session, std::optional<std::string_view> refused);

  const NutConfig& config_;
  EventLoop& loop_;
  HostLog& log_;
  std::unique_ptr<FailedLogins> failed_logins_;
  nut::Server protocol_;
  std::vector<std::unique_ptr<Acceptor>> listeners_;
  std::vector<std::string> addresses_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Refused>> refused_clients_;  // draining before their close
  std::uint64_t refused_ = 0;                              // clients turned away at the cap
  Clock::time_point last_refusal_logged_{};
};

}  // namespace ryvhost
