// Listening for the simulator's TCP client; see listen_tcp in nxr_sim.h.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "sim/nxr_sim.h"

namespace nxr_sim {

int listen_tcp(const std::string& spec, std::string& ready, std::string& error) {
  const std::string scheme = spec.substr(0, spec.find(':'));
  if ((scheme != "tcp" && scheme != "rfc2217") || spec.size() == scheme.size()) {
    error = "expected tcp:[HOST:]PORT or rfc2217:[HOST:]PORT";
    return -1;
  }
  const std::string rest = spec.substr(scheme.size() + 1);
  const std::size_t colon = rest.rfind(':');
  std::string host = colon == std::string::npos ? "127.0.0.1" : rest.substr(0, colon);
  const std::string port = colon == std::string::npos ? rest : rest.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); status != 0) {
    error = gai_strerror(status);
    return -1;
  }
  const int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 1) != 0) {
    error = std::strerror(errno);
    freeaddrinfo(found);
    if (fd >= 0) close(fd);
    return -1;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  char address[INET6_ADDRSTRLEN] = {};
  char service[16] = {};
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
  getnameinfo(reinterpret_cast<sockaddr*>(&bound), size, address, sizeof address, service,
              sizeof service, NI_NUMERICHOST | NI_NUMERICSERV);
  const bool v6 = bound.ss_family == AF_INET6;
  ready = scheme + ":" + (v6 ? "[" : "") + address + (v6 ? "]" : "") + ":" + service;
  return fd;
}

}  // namespace nxr_sim
