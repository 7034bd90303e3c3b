#include "ryvhost/net/nut/nut_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "ryvhost/base/listen_socket.h"
#include "ryvhost/ryvhost.h"

namespace ryvhost {
namespace {

constexpr std::size_t kReadChunk = 4096;
// Input taken from one client in one turn, so that a fast sender does not
// keep the loop from the others.
constexpr std::size_t kReadPerTurn = 16 * 1024;
constexpr auto kRefusalLogEvery = std::chrono::seconds(60);

}  // namespace

class NutServer::Client : public Pollable {
 public:
  Client(NutServer& server, int fd, const sockaddr_storage& peer, Clock::time_point now)
      : server_(server),
        fd_(fd),
        peer_(host_text(peer)),
        session_(server.protocol_, peer_),
        last_heard_(now) {}
  ~Client() override { close_socket(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd() const override { return fd_; }
  bool wants_read() const override { return !ending_ && out_.size() < kMaxPendingOutput; }
  bool wants_write() const override { return !out_.empty(); }
  std::optional<Clock::time_point> deadline() const override {
    return last_heard_ + server_.config_.idle_timeout;
  }

  void on_readable(Clock::time_point now, bool hung_up) override {
    char buf[kReadChunk];
    std::size_t taken = 0;
    while (!ending_ && taken < kReadPerTurn && out_.size() < kMaxPendingOutput) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        server_.closed(*this);  // gone; what it had asked is not answered
        return;
      }
      if (n < 0) break;
      taken += static_cast<std::size_t>(n);
      last_heard_ = now;
      if (!session_.receive(std::string_view(buf, static_cast<std::size_t>(n)), out_))
        ending_ = true;
    }
    if (hung_up && taken == 0) {
      server_.closed(*this);
      return;
    }
    send_waiting();
  }
  void on_writable(Clock::time_point) override { send_waiting(); }
  void on_deadline(Clock::time_point now) override {
    if (now < last_heard_ + server_.config_.idle_timeout) return;
    // Its input is left unread while its replies wait: then it is the
    // replies it has not taken.
    server_.log_.line(Priority::notice,
                      "NUT client " + peer_ + ": " + (wants_read() ? "silent" : "took no replies") +
                          " for " + std::to_string(server_.config_.idle_timeout.count()) +
                          " s, disconnected");
    server_.closed(*this);
  }

 private:
  void send_waiting() {
    while (!out_.empty()) {
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        server_.closed(*this);
        return;
      }
      out_.erase(0, static_cast<std::size_t>(n));
    }
    if (ending_) server_.closed(*this);  // LOGOUT answered
  }

  NutServer& server_;
  int fd_;
  std::string peer_;
  nut::Session session_;
  std::string out_;
  Clock::time_point last_heard_;
  bool ending_ = false;  // the client logged out: close once its reply is sent
};

NutServer::NutServer(const NutConfig& config, nut::UpsDirectory& upses, EventLoop& loop,
                     HostLog& log)
    : config_(config),
      loop_(loop),
      log_(log),
      protocol_(
          upses,
          [&config] {
            nut::Users users;
            for (const auto& [name, user] : config.users)
              users[name] = nut::User{user.password, user.primary};
            return users;
          }(),
          std::string("ryvhost ") + kVersion + " (NUT network protocol)",
          [&log](std::string_view line) { log.line(Priority::notice, line); }) {
  for (const std::string& address : config.listen) {
    std::vector<int> fds = listen_on(address, "NUT server", log_);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      try {
        listeners_.push_back(
            std::make_unique<Acceptor>(fds[i], "NUT server", loop_, log_,
                                       [this](int fd, const sockaddr_storage& peer,
                                              Clock::time_point now) { take(fd, peer, now); }));
      } catch (...) {
        for (std::size_t j = i + 1; j < fds.size(); ++j)
          ::close(fds[j]);  // the acceptor closed its own
        throw;
      }
      addresses_.push_back(listeners_.back()->address());
    }
  }
}

NutServer::~NutServer() {
  for (auto& c : clients_) loop_.remove(*c);
  clients_.clear();
}

void NutServer::take(int fd, const sockaddr_storage& peer, Clock::time_point now) {
  if (clients_.size() >= config_.max_clients) {
    static constexpr char kRefusal[] = "ERR ACCESS-DENIED\n";
    ::send(fd, kRefusal, sizeof kRefusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
    ++refused_;
    if (now - last_refusal_logged_ >= kRefusalLogEvery || refused_ == 1) {
      log_.line(Priority::warning,
                "NUT: refused a client from " + host_text(peer) + ": " +
                    std::to_string(config_.max_clients) +
                    " clients are connected, the most nut.max_clients allows" +
                    (refused_ > 1 ? " (" + std::to_string(refused_) + " refused so far)" : ""));
      last_refusal_logged_ = now;
    }
    return;
  }
  clients_.push_back(std::make_unique<Client>(*this, fd, peer, now));
  loop_.add(*clients_.back());
}

void NutServer::closed(Client& client) {
  const auto it =
      std::find_if(clients_.begin(), clients_.end(),
                   [&](const std::unique_ptr<Client>& c) { return c.get() == &client; });
  if (it == clients_.end()) return;
  std::unique_ptr<Client> gone = std::move(*it);
  clients_.erase(it);
  Client& ending = *gone;
  loop_.retire(std::move(gone));
  // Its descriptor is free now, not only once the turn is over: a listener
  // waiting for one takes it in this turn.
  ending.close_socket();
  for (auto& l : listeners_) l->connection_closed();
}

}  // namespace ryvhost
