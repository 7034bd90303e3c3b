#include "ryvhost/base/listen_socket.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ryvhost::HostLog;

bool listening(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on == 1;
}

// Documentation addresses (TEST-NET-1, 2001:db8::/32): no interface of a
// test machine has them, so they stand for a LAN address not up yet.
TEST(ListenOn, AnAddressNotUpYetListensWithOneWarningAndALocalOneWithout) {
  const struct {
    std::string address;
    std::string warning;  // empty: none
  } cases[] = {
      {"127.0.0.1:0", ""},
      {"192.0.2.10:0",
       "ryvhost: NUT server: 192.0.2.10:PORT is not an address of this machine yet; "
       "listening, served once it is up\n"},
      {"[2001:db8::10]:0",
       "ryvhost: NUT server: [2001:db8::10]:PORT is not an address of this machine yet; "
       "listening, served once it is up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    if (c.address.front() == '[') {
      const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (probe < 0) continue;  // no IPv6 on this machine
      ::close(probe);
    }
    std::ostringstream out;
    HostLog log(out);
    const std::vector<int> fds = ryvhost::listen_on(c.address, "NUT server", log);
    ASSERT_EQ(fds.size(), 1U);
    EXPECT_TRUE(listening(fds[0]));
    const std::string bound = ryvhost::bound_address(fds[0]);
    std::string warning = c.warning;
    if (const auto at = warning.find(":PORT"); at != std::string::npos)
      warning.replace(at + 1, 4, bound.substr(bound.rfind(':') + 1));
    EXPECT_EQ(out.str(), warning);
    for (int fd : fds) ::close(fd);
  }
}

// Only a missing address is bound regardless: a busy port still stops it.
TEST(ListenOn, ABusyPortIsStillAnError) {
  std::ostringstream out;
  HostLog log(out);
  const std::vector<int> first = ryvhost::listen_on("127.0.0.1:0", "NUT server", log);
  ASSERT_EQ(first.size(), 1U);
  const std::string taken = ryvhost::bound_address(first[0]);
  try {
    ryvhost::listen_on(taken, "NUT server", log);
    ADD_FAILURE() << "listened twice on " << taken;
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot listen on " + taken + ": the port is busy");
  }
  EXPECT_EQ(out.str(), "");
  ::close(first[0]);
}

}  // namespace
