/*
 * Runs a serial line over a non-blocking TCP connection. open() is called repeatedly and moves one
 * step at a time: parse the path, look the name up, start the connect, finish it. Two members hold
 * the progress: fd_ is -1 until a socket exists, and open_ turns true once the connect has
 * succeeded. A failed or timed-out connect goes through close(), so the next open() starts with a
 * new socket.
 */
#include "line/tcp_line.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "line/name_lookup.h"

namespace ryv::line {
namespace {

std::string failed(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<TcpAddress> parse_tcp_path(const std::string& path, const char* scheme,
                                         std::string& error) {
  const std::string prefix = std::string(scheme) + "://";
  if (path.rfind(prefix, 0) != 0) {
    error = "not a " + prefix + " address";
    return std::nullopt;
  }
  const std::string rest = path.substr(prefix.size());
  TcpAddress address;
  std::size_t port_at = 0;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    // The size test comes before the index, so a path ending in the bracket is refused without
    // reading past it. For "[::1]:4001" close is 4, the host is "::1" and port_at is 6.
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
      error = "expected " + prefix + "[ADDRESS]:PORT";
      return std::nullopt;
    }
    address.host = rest.substr(1, close - 1);
    port_at = close + 2;
  } else {
    const std::size_t colon = rest.rfind(':');
    // Exactly one colon is accepted: in an unbracketed "::1:4001" nothing marks where the address
    // ends.
    if (colon == std::string::npos || rest.find(':') != colon) {
      error = "expected " + prefix + "HOST:PORT";
      return std::nullopt;
    }
    address.host = rest.substr(0, colon);
    port_at = colon + 1;
  }
  address.port = rest.substr(port_at);
  if (address.host.empty()) {
    error = "no host in " + path;
    return std::nullopt;
  }
  // Order matters: std::stoi throws on an empty, non-numeric or overflowing string, and the first
  // two tests leave it one to five digits, at most 99999.
  if (!all_digits(address.port) || address.port.size() > 5 || std::stoi(address.port) < 1 ||
      std::stoi(address.port) > 65535) {
    error = "the port of " + path + " is not 1 to 65535";
    return std::nullopt;
  }
  return address;
}

bool is_tcp_path(const std::string& path) { return path.rfind("tcp://", 0) == 0; }
bool is_rfc2217_path(const std::string& path) { return path.rfind("rfc2217://", 0) == 0; }

TcpLine::~TcpLine() { TcpLine::close(); }

Line::Opened TcpLine::open(const Settings& settings, std::string& error) {
  if (open_) return Opened::kOpen;
  // A descriptor without open_ means a connect is under way, so settings are not looked at again
  // until it ends.
  if (fd_ >= 0) return finish_connect(error);
  if (settings.path != path_) {
    address_.reset();
    path_ = settings.path;
  }
  if (!address_) {
    const auto parsed =
        parse_tcp_path(settings.path, is_rfc2217_path(settings.path) ? "rfc2217" : "tcp", error);
    if (!parsed) return Opened::kFailed;
    const NameAnswer found = NameLookups::find(parsed->host, parsed->port);
    // No socket exists yet, so fd_ stays -1 and the caller has to ask again later.
    if (found.state == NameAnswer::State::kPending) return Opened::kPending;
    if (found.state == NameAnswer::State::kFailed) {
      error = found.error;
      return Opened::kFailed;
    }
    address_ = found.address;
    address_size_ = found.address_size;
  }
  return start_connect(error);
}

Line::Opened TcpLine::start_connect(std::string& error) {
  const auto* address = reinterpret_cast<const sockaddr*>(&*address_);
  fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error = failed("socket");
    return Opened::kFailed;
  }
  const int on = 1;
  // Every command is one small write: sent at once, not held for more.
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  connect_started_ = std::chrono::steady_clock::now();
  if (::connect(fd_, address, address_size_) == 0) {
    open_ = true;
    return Opened::kOpen;
  }
  if (errno == EINPROGRESS) return Opened::kPending;
  // The message is built before close(), which may change errno.
  error = failed("connect");
  close();
  return Opened::kFailed;
}

Line::Opened TcpLine::finish_connect(std::string& error) {
  pollfd ready{.fd = fd_, .events = POLLOUT, .revents = 0};
  // A zero timeout only asks: 0 means the connect is undecided, and its age is checked only when
  // open() is called.
  if (::poll(&ready, 1, 0) == 0) {
    if (std::chrono::steady_clock::now() - connect_started_ < kConnectTimeout)
      return Opened::kPending;
    error = "connect: timed out";
    close();
    return Opened::kFailed;
  }
  int status = 0;
  socklen_t size = sizeof status;
  // A socket also turns writable when its connect fails; SO_ERROR tells the two apart.
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &status, &size) != 0) status = errno;
  if (status != 0) {
    error = std::string("connect: ") + std::strerror(status);
    close();
    return Opened::kFailed;
  }
  open_ = true;
  return Opened::kOpen;
}

long TcpLine::read(unsigned char* bytes, std::size_t n) { return ::recv(fd_, bytes, n, 0); }

long TcpLine::write(const unsigned char* bytes, std::size_t n) {
  // A closed far end is a failed write, not a signal that ends the host.
  return ::send(fd_, bytes, n, MSG_NOSIGNAL);
}

void TcpLine::flush_input() {
  if (!open_) return;
  // At most 16 reads of 512 bytes, 8192 in all, are dropped per call.
  unsigned char discard[512];
  // Bounded, so a far end that never stops sending cannot hold the loop.
  for (int reads = 0; reads < 16 && ::recv(fd_, discard, sizeof discard, MSG_DONTWAIT) > 0;
       ++reads) {
  }
}

void TcpLine::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  open_ = false;
}

}  // namespace ryv::line
