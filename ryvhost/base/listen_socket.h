// Listening sockets for the host's servers (NUT, HTTP): every address that
// "HOST:PORT" or "[IPV6]:PORT" names, bound, listening and non-blocking.
//
// Threads: any.
#pragma once

#include <sys/socket.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ryvhost/base/host_log.h"

namespace ryvhost {

// listen_on()'s failure when another socket holds the port.
class PortBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The sockets, one per address the host part resolves to; an IPv6 socket
// takes IPv6 only. An address that no interface has yet (a LAN address
// whose interface comes up after the host) is bound all the same, served
// once it is up, with a warning for `server` ("NUT server") in `log`.
// Throws std::runtime_error ("cannot listen on ADDRESS: the port is
// busy", as PortBusy), with none left open.
std::vector<int> listen_on(const std::string& address, std::string_view server, HostLog& log);
// `address` when its port is free, else the same host with the first free
// one of the `nearby` ports above it, else with a port the kernel picks:
// for a server that may listen elsewhere than asked. Another socket may
// take the port before the caller binds it. Throws as listen_on() does
// for faults other than a busy port.
std::string free_address_near(const std::string& address, int nearby);
// The port of "HOST:PORT" or "[IPV6]:PORT", as written.
std::string port_text(const std::string& address);
// The same host with `port`.
std::string with_port(const std::string& address, int port);
// Where a socket is bound, as "127.0.0.1:3493" or "[::1]:3493".
std::string bound_address(int fd);
// An address's host part: "127.0.0.1", "::1".
std::string host_text(const sockaddr_storage& address);

}  // namespace ryvhost
