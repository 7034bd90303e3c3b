// The embedded default's servers when their ports are busy (a NUT server or
// a web server of the machine's holds them): they listen on a free port near
// the one asked for and say which, while a site configuration's busy
// address stops the start as it always has. The test holds the ports busy
// itself, on ports the kernel picked.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/base/listen_socket.h"
#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/host_site.h"
#include "testing/http_client.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using ryv::testing::loopback_address;
using ryv::testing::port_in;

// A loopback port held by a listening socket of the test's, as another
// server would hold it.
class BusyPort {
 public:
  BusyPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback_address(0);
    socklen_t size = sizeof address;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~BusyPort() { ::close(fd_); }
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

int port_of(const std::string& address) { return std::stoi(ryvhost::port_text(address)); }

// The address can be listened on now.
bool listens(const std::string& address) {
  try {
    std::ostringstream warnings;
    ryvhost::HostLog log(warnings);
    for (int fd : ryvhost::listen_on(address, "test", log)) ::close(fd);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

TEST(FreeAddressNear, FreePortBusyPortAndNoNearbyOne) {
  const BusyPort busy;
  struct Case {
    const char* name;
    std::string asked;
    int nearby;
    bool moved;
  };
  const int free = ryv::testing::free_loopback_port();
  const Case cases[] = {
      {"a free port is kept", "127.0.0.1:" + std::to_string(free), 8, false},
      {"a busy port gives one above it", busy.address(), 8, true},
      {"without ports to try, the kernel picks one", busy.address(), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ryvhost::free_address_near(c.asked, c.nearby);
    EXPECT_EQ(got.substr(0, got.rfind(':')), "127.0.0.1");
    if (!c.moved) {
      EXPECT_EQ(got, c.asked);
      continue;
    }
    EXPECT_NE(port_of(got), port_of(c.asked));
    EXPECT_TRUE(listens(got)) << got;
    // Above it unless every nearby port was busy too and the kernel picked.
    if (c.nearby > 0 && port_of(got) <= port_of(c.asked) + c.nearby) {
      EXPECT_GT(port_of(got), port_of(c.asked));
    }
  }
  EXPECT_FALSE(listens(busy.address()));  // the test's socket still holds it
}

// The NUT server's list of UPSes at `port`, as a client reads it; empty
// when none came within the limit.
std::string nut_list_ups(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback_address(port);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, "LIST UPS\n", 9, MSG_NOSIGNAL) == 9) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (got.find("END LIST UPS\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

// `ryvhost run --demo` with both its ports busy: each server says which
// port it took instead, and clients are served there.
TEST(DemoPorts, BusyPortsAreSaidAndTheServersListenNearThem) {
  const ryv::testing::ScratchDir dir;
  const BusyPort nut, http;
  ChildProcess host({RYVHOST_PATH, "run", "--demo", "--lines", "--rounds", "20", "--nut-port",
                     std::to_string(nut.port()), "--http-port", std::to_string(http.port())},
                    dir.path());
  ASSERT_TRUE(host.wait_for_error("running 1 unit", 10s)) << host.err();
  const std::string nut_busy =
      "NUT server: port " + std::to_string(nut.port()) + " is busy; the demo takes port ";
  const std::string http_busy =
      "HTTP server: port " + std::to_string(http.port()) + " is busy; the demo takes port ";
  const int nut_port = port_in(host.err(), nut_busy);
  const int http_port = port_in(host.err(), http_busy);
  ASSERT_NE(nut_port, 0) << host.err();
  ASSERT_NE(http_port, 0) << host.err();
  EXPECT_NE(host.err().find("NUT server listening on 127.0.0.1:" + std::to_string(nut_port)),
            std::string::npos)
      << host.err();
  EXPECT_NE(host.err().find("dashboard on http://127.0.0.1:" + std::to_string(http_port) + "/"),
            std::string::npos)
      << host.err();

  EXPECT_NE(nut_list_ups(nut_port).find("UPS ups-1 "), std::string::npos);
  const ryv::testing::HttpReply units = ryv::testing::http_get(http_port, "/api/v1/units");
  EXPECT_EQ(units.status, 200);
  EXPECT_NE(units.body.find("\"ups-1\""), std::string::npos) << units.body;
  EXPECT_EQ(host.wait(60s), 0) << host.err();
}

// A site configuration's address is the user's: busy, it stops the start
// and names the port, and --nut-port does not apply to it.
TEST(DemoPorts, ASiteConfigurationKeepsItsBusyAddress) {
  const ryv::testing::ScratchDir dir;
  const BusyPort nut;
  Json::Value extra;
  extra["nut"]["listen"].append(nut.address());
  const auto site = ryv::testing::write_site(
      dir.path(), {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, {{230, {}, 5}})},
      extra);
  ChildProcess host({RYVHOST_PATH, "run", "--lines", "--rounds", "2", "--config", site.string()},
                    dir.path());
  EXPECT_EQ(host.wait(30s), 2) << host.err();
  EXPECT_NE(host.err().find("NUT server: cannot listen on " + nut.address() + ": the port is busy"),
            std::string::npos)
      << host.err();
  EXPECT_EQ(host.err().find("the demo takes"), std::string::npos) << host.err();
}

}  // namespace
