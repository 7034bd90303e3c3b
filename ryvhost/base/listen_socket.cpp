#include "ryvhost/base/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace ryvhost {
namespace {

constexpr int kBacklog = 16;

constexpr std::string_view kBusy = "the port is busy";

[[noreturn]] void cannot_listen(const std::string& address, const std::string& why) {
  const std::string text = "cannot listen on " + address + ": " + why;
  if (why == kBusy) throw PortBusy(text);
  throw std::runtime_error(text);
}

// The sockets of `address`, bound and listening; those bound before an
// interface has their address go to `late` as well.
std::vector<int> bind_every(const std::string& address, std::vector<int>& late) {
  const auto colon = address.rfind(':');
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
    cannot_listen(address, ::gai_strerror(rc));
  std::vector<int> fds;
  std::string failure;
  for (const addrinfo* a = found; a != nullptr && failure.empty(); a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      failure = std::strerror(errno);
      break;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An IPv6 address means IPv6 only, so that "[::]:P" and "0.0.0.0:P"
    // can both be listed.
    if (a->ai_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    bool bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
    if (!bound && errno == EADDRNOTAVAIL) {
      // The kernel's free bind: the socket takes the address's connections
      // from the moment an interface has it.
      if (a->ai_family == AF_INET6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on);
      else
        ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &on, sizeof on);
      bound = ::bind(fd, a->ai_addr, a->ai_addrlen) == 0;
      if (bound) late.push_back(fd);
    }
    if (!bound || ::listen(fd, kBacklog) != 0) {
      failure = errno == EADDRINUSE ? std::string(kBusy) : std::strerror(errno);
      ::close(fd);
      break;
    }
    fds.push_back(fd);
  }
  ::freeaddrinfo(found);
  if (!failure.empty()) {
    for (int fd : fds) ::close(fd);
    cannot_listen(address, failure);
  }
  return fds;
}

// Whether every socket of `address` can be bound now.
bool can_listen_on(const std::string& address) {
  try {
    std::vector<int> late;
    for (int fd : bind_every(address, late)) ::close(fd);
    return true;
  } catch (const PortBusy&) {
    return false;
  }
}

}  // namespace

std::vector<int> listen_on(const std::string& address, std::string_view server, HostLog& log) {
  std::vector<int> late;
  std::vector<int> fds = bind_every(address, late);
  for (int fd : late)
    log.line(Priority::warning, std::string(server) + ": " + bound_address(fd) +
                                    " is not an address of this machine yet; listening, served "
                                    "once it is up");
  return fds;
}

std::string port_text(const std::string& address) { return address.substr(address.rfind(':') + 1); }

std::string with_port(const std::string& address, int port) {
  return address.substr(0, address.rfind(':') + 1) + std::to_string(port);
}

std::string free_address_near(const std::string& address, int nearby) {
  if (can_listen_on(address)) return address;
  const int port = std::stoi(port_text(address));
  for (int p = port + 1; p <= port + nearby && p <= 65535; ++p)
    if (const std::string next = with_port(address, p); can_listen_on(next)) return next;
  // Port 0: the kernel's pick, read back from the socket it was bound to.
  std::vector<int> late;
  const std::vector<int> fds = bind_every(with_port(address, 0), late);
  const std::string picked = bound_address(fds.front());
  for (int fd : fds) ::close(fd);
  return with_port(address, std::stoi(port_text(picked)));
}

std::string host_text(const sockaddr_storage& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(address).sin_addr, host,
                sizeof host);
  else
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr, host,
                sizeof host);
  return host;
}

std::string bound_address(int fd) {
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  const int port =
      ntohs(bound.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound).sin_port
                                       : reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  // Formatted by hand: gcc 12 takes a concatenation here for an overlap.
  char text[INET6_ADDRSTRLEN + 16];
  std::snprintf(text, sizeof text, bound.ss_family == AF_INET ? "%s:%d" : "[%s]:%d",
                host_text(bound).c_str(), port);
  return text;
}

}  // namespace ryvhost
