#include "ryvhost/net/nut/nut_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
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
// How long a refused client has to read its refusal.
constexpr auto kRefusalReadTime = std::chrono::seconds(1);  // a round trip, with room
constexpr auto kFailedLoginReportEvery = std::chrono::seconds(60);
// Addresses whose failed logins are counted, at most: past that the one
// quiet the longest is forgotten.
constexpr std::size_t kFailedLoginAddresses = 1024;

}  // namespace

class NutServer::Client : public Pollable {
 public:
  Client(NutServer& server, int fd, std::string peer, Clock::time_point now)
      : server_(server),
        fd_(fd),
        peer_(std::move(peer)),
        session_(server.protocol_, peer_),
        last_heard_(now) {}
  ~Client() override { close_socket(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& peer() const { return peer_; }
  const nut::Session& session() const { return session_; }
  // Its answer from now on waits until `until`, its input unread.
  void hold_until(Clock::time_point until) { held_until_ = until; }

  int fd() const override { return fd_; }
  bool wants_read() const override {
    return !ending_ && !held_until_ && out_.size() < kMaxPendingOutput;
  }
  bool wants_write() const override { return !held_until_ && !out_.empty(); }
  std::optional<Clock::time_point> deadline() const override {
    if (held_until_) return held_until_;
    Clock::time_point due = last_heard_ + server_.config_.idle_timeout;
    if (line_begun_ && wants_read())
      due = std::min(due, *line_begun_ + server_.config_.request_timeout);
    return due;
  }

  void on_readable(Clock::time_point now, bool hung_up) override {
    char buf[kReadChunk];
    std::size_t taken = 0;
    while (wants_read() && taken < kReadPerTurn) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        server_.closed(*this);  // gone; what it had asked is not answered
        return;
      }
      if (n < 0) break;
      taken += static_cast<std::size_t>(n);
      last_heard_ = now;
      feed(std::string_view(buf, static_cast<std::size_t>(n)), now);
    }
    if (hung_up && taken == 0) {
      server_.closed(*this);
      return;
    }
    send_waiting();
  }
  void on_writable(Clock::time_point) override {
    // Called while held, with nothing awaited, only for a hang-up or an
    // error: it is gone.
    if (held_until_) {
      server_.closed(*this);
      return;
    }
    send_waiting();
  }
  void on_deadline(Clock::time_point now) override {
    if (held_until_) {
      if (now < *held_until_) return;
      held_until_.reset();
      last_heard_ = now;
      if (line_begun_) line_begun_ = now;
      const std::string held = std::move(held_input_);
      held_input_.clear();
      feed(held, now);
      send_waiting();
      return;
    }
    if (line_begun_ && wants_read() && now >= *line_begun_ + server_.config_.request_timeout) {
      server_.log_.line(Priority::notice,
                        "NUT client " + peer_ + ": a request unfinished after " +
                            std::to_string(server_.config_.request_timeout.count()) +
                            " s, disconnected");
      server_.closed(*this);
      return;
    }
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
  // Hands the session one line at a time, so that an answer held back
  // (hold_until) holds back what follows it too; that rest, at most one
  // read's worth, waits in held_input_.
  void feed(std::string_view bytes, Clock::time_point now) {
    while (!bytes.empty() && !ending_) {
      if (held_until_) {
        held_input_.append(bytes);
        break;
      }
      const std::size_t end = bytes.find('\n');
      const std::size_t n = end == std::string_view::npos ? bytes.size() : end + 1;
      if (!session_.receive(bytes.substr(0, n), out_)) ending_ = true;
      if (end != std::string_view::npos) line_begun_.reset();
      bytes.remove_prefix(n);
    }
    if (!session_.mid_line())
      line_begun_.reset();
    else if (!line_begun_)
      line_begun_ = now;
  }

  void send_waiting() {
    if (held_until_) return;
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
  std::optional<Clock::time_point> line_begun_;  // a request line has begun, not ended
  std::optional<Clock::time_point> held_until_;  // its answer is being held back
  std::string held_input_;
  bool ending_ = false;  // the client logged out: close once its reply is sent
};

constexpr char kRefusal[] = "ERR ACCESS-DENIED\n";

// A client turned away: it gets the refusal at once and again for each
// request line it sends (a client may ask something else first, as
// STARTTLS, and read the answer to that), until it closes, kRefusalReadTime
// has passed or it has had kAnswers. Closing at once, with its request
// unread, would reset the connection: the client would report a broken pipe
// or a lost server rather than the refusal.
class NutServer::Refused : public Pollable {
 public:
  static constexpr int kAnswers = 8;

  Refused(NutServer& server, int fd, Clock::time_point now)
      : server_(server), fd_(fd), until_(now + kRefusalReadTime) {
    answer();
  }
  ~Refused() override { close_socket(); }
  Refused(const Refused&) = delete;
  Refused& operator=(const Refused&) = delete;

  void close_socket() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const override { return fd_; }
  std::optional<Clock::time_point> deadline() const override { return until_; }
  void on_deadline(Clock::time_point) override { server_.done_refusing(*this); }
  void on_readable(Clock::time_point, bool) override {
    char buf[kReadChunk];
    for (std::size_t taken = 0; taken < kReadPerTurn;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;  // it closed, or failed
      taken += static_cast<std::size_t>(n);
      for (const char c : std::string_view(buf, static_cast<std::size_t>(n)))
        if (c == '\n' && !answer()) break;
      if (answered_ == kAnswers) break;
    }
    server_.done_refusing(*this);
  }

 private:
  // False once it has had every answer it gets.
  bool answer() {
    if (answered_ == kAnswers) return false;
    ++answered_;
    ::send(fd_, kRefusal, sizeof kRefusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    return true;
  }

  NutServer& server_;
  int fd_;
  Clock::time_point until_;
  int answered_ = 0;
};

// Failed logins by client address: how long an address's answers are held
// back, and the log's count of them once a minute.
class NutServer::FailedLogins : public Pollable {
 public:
  explicit FailedLogins(HostLog& log) : log_(log) {}
  // What was counted and not yet logged is logged at the end.
  ~FailedLogins() override {
    for (auto& [address, r] : by_address_) report(address, r);
  }
  FailedLogins(const FailedLogins&) = delete;
  FailedLogins& operator=(const FailedLogins&) = delete;

  // A failed login from `address`; `what` as nut::Server::Judged says.
  void failed(const std::string& address, std::string_view what, Clock::time_point now) {
    auto it = by_address_.find(address);
    if (it != by_address_.end() && now - it->second.last >= kFailedLoginMemory) {
      report(it->first, it->second);
      by_address_.erase(it);
      it = by_address_.end();
    }
    if (it == by_address_.end()) {
      if (by_address_.size() >= kFailedLoginAddresses) forget_the_quietest();
      it = by_address_.emplace(address, Record{}).first;
      // The first of a series, in full; then the count.
      log_.line(Priority::notice, "NUT client " + address + ": " + std::string(what));
      it->second.first_in_full = true;
    }
    if (it->second.unreported++ == 0) it->second.since = now;
    ++it->second.in_a_row;
    it->second.last = now;
  }
  // How long an answer to `address` that judges credentials waits.
  Clock::duration delay(const std::string& address) const {
    const auto it = by_address_.find(address);
    if (it == by_address_.end() || it->second.in_a_row <= kFreeFailedLogins)
      return Clock::duration::zero();
    const std::size_t doublings =
        std::min<std::size_t>(it->second.in_a_row - kFreeFailedLogins - 1, 8);
    return std::min<Clock::duration>(kFirstLoginDelay * (1U << doublings), kMaxLoginDelay);
  }

  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override {
    std::optional<Clock::time_point> due;
    for (const auto& [address, r] : by_address_) {
      const Clock::time_point t =
          r.unreported > 0 ? r.since + kFailedLoginReportEvery : r.last + kFailedLoginMemory;
      if (!due || t < *due) due = t;
    }
    return due;
  }
  void on_deadline(Clock::time_point now) override {
    for (auto it = by_address_.begin(); it != by_address_.end();) {
      Record& r = it->second;
      if (r.unreported > 0 && now >= r.since + kFailedLoginReportEvery) report(it->first, r);
      if (r.unreported == 0 && now >= r.last + kFailedLoginMemory)
        it = by_address_.erase(it);
      else
        ++it;
    }
  }

 private:
  struct Record {
    std::size_t in_a_row = 0;    // since the address was last quiet for kFailedLoginMemory
    std::size_t unreported = 0;  // counted since `since`, not yet logged
    bool first_in_full = false;  // the first of those was logged as it came
    Clock::time_point since{};
    Clock::time_point last{};
  };

  void report(const std::string& address, Record& r) {
    if (r.unreported > (r.first_in_full ? 1U : 0U))
      log_.line(Priority::warning, "NUT: " + std::to_string(r.unreported) + " failed login" +
                                       (r.unreported == 1 ? "" : "s") + " from " + address +
                                       " in the last minute");
    r.unreported = 0;
    r.first_in_full = false;
  }
  void forget_the_quietest() {
    const auto quietest = std::min_element(
        by_address_.begin(), by_address_.end(),
        [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    report(quietest->first, quietest->second);
    by_address_.erase(quietest);
  }

  HostLog& log_;
  std::map<std::string, Record, std::less<>> by_address_;
};

NutServer::NutServer(const NutConfig& config, nut::UpsDirectory& upses, EventLoop& loop,
                     HostLog& log)
    : config_(config),
      loop_(loop),
      log_(log),
      failed_logins_(std::make_unique<FailedLogins>(log)),
      protocol_(
          upses,
          [&config] {
            nut::Users users;
            for (const auto& [name, user] : config.users)
              users[name] = nut::User{user.password, user.primary};
            return users;
          }(),
          std::string("ryvhost ") + kVersion + " (NUT network protocol)",
          [&log](std::string_view line) { log.line(Priority::notice, line); },
          [this](const nut::Session& session, std::optional<std::string_view> refused) {
            judged(session, refused);
          }) {
  loop_.add(*failed_logins_);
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
  for (auto& r : refused_clients_) loop_.remove(*r);
  refused_clients_.clear();
  loop_.remove(*failed_logins_);
}

void NutServer::take(int fd, const sockaddr_storage& peer, Clock::time_point now) {
  std::string address = host_text(peer);
  if (clients_.size() >= config_.max_clients)
    return refuse(fd, address,
                  std::to_string(config_.max_clients) +
                      " clients are connected, the most nut.max_clients allows",
                  now);
  const auto from_there = static_cast<std::size_t>(std::count_if(
      clients_.begin(), clients_.end(), [&](const auto& c) { return c->peer() == address; }));
  if (from_there >= config_.max_clients_per_address)
    return refuse(fd, address,
                  std::to_string(from_there) +
                      " clients are connected from there, the most nut.max_clients_per_address "
                      "allows",
                  now);
  clients_.push_back(std::make_unique<Client>(*this, fd, std::move(address), now));
  loop_.add(*clients_.back());
}

void NutServer::refuse(int fd, const std::string& peer, const std::string& why,
                       Clock::time_point now) {
  if (refused_clients_.size() < kRefusedHeldAtOnce) {
    refused_clients_.push_back(std::make_unique<Refused>(*this, fd, now));
    loop_.add(*refused_clients_.back());
  } else {
    ::send(fd, kRefusal, sizeof kRefusal - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
  }
  ++refused_;
  if (now - last_refusal_logged_ >= kRefusalLogEvery || refused_ == 1) {
    log_.line(Priority::warning,
              "NUT: refused a client from " + peer + ": " + why +
                  (refused_ > 1 ? " (" + std::to_string(refused_) + " refused so far)" : ""));
    last_refusal_logged_ = now;
  }
}

void NutServer::done_refusing(Refused& refused) {
  const auto it =
      std::find_if(refused_clients_.begin(), refused_clients_.end(),
                   [&](const std::unique_ptr<Refused>& r) { return r.get() == &refused; });
  if (it == refused_clients_.end()) return;
  std::unique_ptr<Refused> gone = std::move(*it);
  refused_clients_.erase(it);
  Refused& ending = *gone;
  loop_.retire(std::move(gone));
  ending.close_socket();
  for (auto& l : listeners_) l->connection_closed();
}

void NutServer::judged(const nut::Session& session, std::optional<std::string_view> refused) {
  const auto client =
      std::find_if(clients_.begin(), clients_.end(),
                   [&](const std::unique_ptr<Client>& c) { return &c->session() == &session; });
  if (client == clients_.end()) return;
  const Clock::time_point now = Clock::now();
  if (refused) {
    failed_logins_->failed((*client)->peer(), *refused, now);
    loop_.refresh(*failed_logins_);
  }
  const Clock::duration delay = failed_logins_->delay((*client)->peer());
  if (delay > Clock::duration::zero()) (*client)->hold_until(now + delay);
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
