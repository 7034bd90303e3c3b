// The host's HTTP side on its sockets: libmicrohttpd, driven by the host's
// own loop (its epoll descriptor and time-out are a Pollable), answering
// from http_api.
//
// The host accepts the connections itself (acceptor.h) and hands them to
// the library: out of file descriptors, the library's own accepting would
// retry at once for as long as it has no connection open (a busy loop), and
// with connections open would wait for one of its own to close. At
// max_connections the listening sockets are not watched until one closes,
// so that further clients wait in the backlog, as the library does itself.
//
// libmicrohttpd because it is a well-kept HTTP/1.1 server in Debian that
// can run without threads of its own inside an existing epoll loop: every
// request is answered on the host thread from the live state, with no
// snapshot to publish and no lock. It parses requests itself, with bounded
// memory per connection (header fields past that get an error answer), a
// bounded number of connections and a time-out for slow clients, all
// non-blocking, so a slow client holds up neither the loop nor a round.
// A client that trickles its request is closed once the request is
// overdue, however steadily it sends, and one client address holds at
// most max_connections_per_address connections: one client cannot take
// every connection. A request naming a host the server does not answer
// to (host_is_served) is refused, so that a page under another name that
// resolves to this machine cannot read the API. Every answer of the
// host's carries the security headers (no-store, nosniff, the content
// policy); the library's own refusals of what it cannot parse (400, 414,
// 431, 505) cannot be given headers, as it has no hook for them: they are
// its fixed texts and repeat nothing of the request.
// A request that reads the history is suspended while the history reader
// works on it, and resumed with its answer: the loop goes on meanwhile.
//
// Threads: the host thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ryvhost/base/acceptor.h"
#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/net/http/http_api.h"

namespace ryvhost {

// Whether a request whose Host header is `host` ("name", "name:port",
// "[v6]:port"; empty: no Host header) is answered: an IP literal,
// "localhost" and the `host_names` (lower case) are, with any port.
bool host_is_served(std::string_view host, const std::vector<std::string>& host_names);

class HttpServer {
 public:
  static constexpr std::size_t kConnectionMemory = 32 * 1024;  // request line and headers
  static constexpr unsigned kConnectionTimeoutSeconds = 30;    // silent this long: closed
  // A request (line, headers and any body) arrives whole within this from
  // the connection's start or the previous answer, or the connection is
  // closed.
  static constexpr std::chrono::seconds kRequestTime{10};

  // Listens on every configured address. Throws std::runtime_error naming
  // the address that fails. REQUIRES: `api`, `loop` and `log` outlive the
  // server.
  HttpServer(const HttpConfig& config, HttpApi& api, EventLoop& loop, HostLog& log);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // As bound: "127.0.0.1:8080".
  const std::vector<std::string>& addresses() const { return addresses_; }

 private:
  class Daemon;
  EventLoop& loop_;
  std::unique_ptr<Daemon> daemon_;
  std::vector<std::unique_ptr<Acceptor>> listeners_;
  std::vector<std::string> addresses_;
};

}  // namespace ryvhost
