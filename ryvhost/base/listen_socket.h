// Listening sockets for the host's servers (NUT, HTTP): every address that
// "HOST:PORT" or "[IPV6]:PORT" names, bound, listening and non-blocking.
//
// Threads: any.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace ryvhost {

// The sockets, one per address the host part resolves to; an IPv6 socket
// takes IPv6 only. Throws std::runtime_error ("cannot listen on ADDRESS:
// the port is busy"), with none left open.
std::vector<int> listen_on(const std::string& address);
// Where a socket is bound, as "127.0.0.1:3493" or "[::1]:3493".
std::string bound_address(int fd);
// An address's host part: "127.0.0.1", "::1".
std::string host_text(const sockaddr_storage& address);

}  // namespace ryvhost
