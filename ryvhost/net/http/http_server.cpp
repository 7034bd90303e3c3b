#include "ryvhost/net/http/http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "ryvhost/base/listen_socket.h"

namespace ryvhost {
namespace {

MHD_Result add_argument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto& query = *static_cast<std::map<std::string, std::string>*>(cls);
  query.emplace(key, value != nullptr ? value : "");
  return MHD_YES;
}

MHD_Result send(MHD_Connection* connection, const HttpAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", answer.content_type.c_str());
  MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // The page is the host's own and loads nothing from elsewhere.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'self'; script-src 'self' 'unsafe-inline'; "
                          "style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

bool host_is_served(std::string_view host, const std::vector<std::string>& host_names) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    if (!rest.empty()) port = rest.substr(1);
    in6_addr v6{};
    if (inet_pton(AF_INET6, std::string(name).c_str(), &v6) != 1) return false;
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5)
    return false;
  if (host.starts_with('[')) return true;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.ends_with('.')) lower.pop_back();  // the absolute form of the same name
  in_addr v4{};
  if (inet_pton(AF_INET, lower.c_str(), &v4) == 1) return true;
  if (lower == "localhost") return true;
  return std::find(host_names.begin(), host_names.end(), lower) != host_names.end();
}

// The library's daemon, in the loop through its epoll descriptor; it has
// no listening socket of its own.
class HttpServer::Daemon : public Pollable {
 public:
  Daemon(const HttpConfig& config, HttpApi& api, EventLoop& loop,
         std::function<void()> connection_closed)
      : api_(api),
        loop_(loop),
        max_connections_(config.max_connections),
        host_names_(config.host_names),
        connection_closed_(std::move(connection_closed)) {
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &Daemon::request, this, MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(config.max_connections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(config.max_connections_per_address),
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        kConnectionTimeoutSeconds, MHD_OPTION_NOTIFY_CONNECTION, &Daemon::notified, this,
        MHD_OPTION_NOTIFY_COMPLETED, &Daemon::completed, this, MHD_OPTION_END);
    if (daemon_ == nullptr) throw std::runtime_error("the HTTP server does not start");
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    epoll_fd_ = info != nullptr ? info->epoll_fd : -1;
  }
  ~Daemon() override {
    // libmicrohttpd must not stop with a connection suspended: each still
    // waiting for the history gets its answer now.
    while (!waiting_.empty())
      hand_over(*waiting_.begin(),
                {503, "application/json; charset=utf-8", "{\"error\":\"the host is stopping\"}\n"});
    MHD_run(daemon_);          // what the sockets take now
    MHD_stop_daemon(daemon_);  // closes the connections
  }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool has_room() const { return connections_ < max_connections_; }
  // Hands the accepted connection to the library, which closes it in any case.
  void add(int fd, const sockaddr_storage& peer) {
    const socklen_t size = peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    MHD_add_connection(daemon_, fd, reinterpret_cast<const sockaddr*>(&peer), size);
  }

  int fd() const override { return epoll_fd_; }
  void on_readable(Clock::time_point now, bool) override {
    MHD_run(daemon_);
    close_overdue(now);
  }
  // libmicrohttpd frees a connection it closed itself (after an error
  // answer) only in a later run, which no descriptor announces: it gets
  // one at least once a second.
  std::optional<Clock::time_point> deadline() const override {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    const auto tick = std::chrono::milliseconds(1000);
    if (MHD_get_timeout(daemon_, &ms) != MHD_YES) return Clock::now() + tick;
    return Clock::now() + std::min<std::chrono::milliseconds>(std::chrono::milliseconds(ms), tick);
  }
  void on_deadline(Clock::time_point now) override {
    MHD_run(daemon_);
    close_overdue(now);
  }

 private:
  static void notified(void* cls, MHD_Connection* connection, void**,
                       MHD_ConnectionNotificationCode toe) {
    auto& self = *static_cast<Daemon*>(cls);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
      ++self.connections_;
      self.request_awaited_[connection] = Clock::now();
    } else {
      self.request_awaited_.erase(connection);
      if (self.connections_ > 0) {
        --self.connections_;
        self.connection_closed_();
      }
    }
  }
  // A request answered: the connection may carry the next one, awaited
  // from now on.
  static void completed(void* cls, MHD_Connection* connection, void**, MHD_RequestTerminationCode) {
    static_cast<Daemon*>(cls)->request_awaited_[connection] = Clock::now();
  }

  // The library's time-out only counts silence, which a client sending a
  // byte now and then never leaves: a connection whose request is overdue
  // is shut down here, and the library closes it on reading the
  // end.
  void close_overdue(Clock::time_point now) {
    bool shut = false;
    for (auto it = request_awaited_.begin(); it != request_awaited_.end();) {
      if (now - it->second < kRequestTime) {
        ++it;
        continue;
      }
      const MHD_ConnectionInfo* info =
          MHD_get_connection_info(it->first, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info != nullptr) ::shutdown(info->connect_fd, SHUT_RDWR);
      it = request_awaited_.erase(it);
      shut = true;
    }
    if (shut) MHD_run(daemon_);
  }

  // A request and where its answer goes: at once, while the call that
  // asked is under way, or later to the connection, suspended meanwhile.
  struct Call {
    MHD_Connection* connection;
    bool asking = true;
    std::optional<HttpAnswer> at_once;
    Daemon* waiting_in = nullptr;  // null again once answered
  };

  static MHD_Result request(void* cls, MHD_Connection* connection, const char* url,
                            const char* method, const char* version, const char*,
                            size_t* upload_data_size, void** request_state) {
    auto& self = *static_cast<Daemon*>(cls);
    // The first call only announces the request; a body (none is asked
    // for) would come in the calls between.
    if (*request_state == nullptr) {
      *request_state = &self;
      return MHD_YES;
    }
    if (*upload_data_size != 0) {
      *upload_data_size = 0;  // dropped: nothing here takes a body
      return MHD_YES;
    }
    self.request_awaited_.erase(connection);  // the whole request is in
    const char* host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (host == nullptr && std::string_view(version) != MHD_HTTP_VERSION_1_0)
      return send(connection, {400, "text/plain; charset=utf-8",
                               "A request must name the host it is for (Host header).\n"});
    if (host != nullptr && !host_is_served(host, self.host_names_))
      return send(connection,
                  {421, "text/plain; charset=utf-8",
                   "This server does not answer to that host name (see http.host_names).\n"});
    std::map<std::string, std::string> query;
    MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &add_argument, &query);
    auto call = std::make_shared<Call>(Call{.connection = connection});
    self.api_.answer(method, url, query, [call](HttpAnswer answer) {
      if (call->asking) {
        call->at_once = std::move(answer);
      } else if (call->waiting_in != nullptr) {
        call->waiting_in->resume(call, answer);
      }
    });
    call->asking = false;
    if (call->at_once) return send(connection, *call->at_once);
    MHD_suspend_connection(connection);
    call->waiting_in = &self;
    self.waiting_.insert(std::move(call));
    return MHD_YES;
  }

  void resume(const std::shared_ptr<Call>& call, const HttpAnswer& answer) {
    hand_over(call, answer);
    MHD_run(daemon_);
    loop_.refresh(*this);
  }
  // The answer, queued while suspended, goes out once the connection runs.
  void hand_over(std::shared_ptr<Call> call, const HttpAnswer& answer) {
    call->waiting_in = nullptr;
    waiting_.erase(call);
    send(call->connection, answer);
    MHD_resume_connection(call->connection);
  }

  HttpApi& api_;
  EventLoop& loop_;
  const std::size_t max_connections_;
  const std::vector<std::string> host_names_;
  std::function<void()> connection_closed_;
  // Connections whose next request (head and any body) has not come in
  // whole yet, since when.
  std::map<MHD_Connection*, Clock::time_point> request_awaited_;
  std::size_t connections_ = 0;  // open, as the library announced them
  MHD_Daemon* daemon_ = nullptr;
  int epoll_fd_ = -1;
  std::set<std::shared_ptr<Call>> waiting_;
};

HttpServer::HttpServer(const HttpConfig& config, HttpApi& api, EventLoop& loop, HostLog& log)
    : loop_(loop) {
  daemon_ = std::make_unique<Daemon>(config, api, loop_, [this] {
    for (auto& l : listeners_) l->connection_closed();
  });
  loop_.add(*daemon_);
  try {
    for (const std::string& address : config.listen) {
      std::vector<int> fds = listen_on(address, "HTTP server", log);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        try {
          listeners_.push_back(std::make_unique<Acceptor>(
              fds[i], "HTTP server", loop_, log,
              [this](int fd, const sockaddr_storage& peer, Clock::time_point) {
                daemon_->add(fd, peer);
                loop_.refresh(*daemon_);  // the library's time-out may have changed
              },
              [this] { return daemon_->has_room(); }));
        } catch (...) {
          for (std::size_t j = i + 1; j < fds.size(); ++j)
            ::close(fds[j]);  // the acceptor closed its own
          throw;
        }
        addresses_.push_back(listeners_.back()->address());
      }
    }
  } catch (...) {
    listeners_.clear();
    loop_.remove(*daemon_);
    throw;
  }
}

HttpServer::~HttpServer() {
  listeners_.clear();
  loop_.remove(*daemon_);
}

}  // namespace ryvhost
