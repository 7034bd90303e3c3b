// The TCP line against a listening socket of the test's own on a free
// loopback port: connecting without blocking, both directions, the input
// flush, the far end going away, and what cannot be opened.
#include "line/tcp_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line/telnet_line.h"

namespace {

using ryv::line::Line;
using ryv::line::TcpLine;

// A listening socket on 127.0.0.1 at a port the kernel picks.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(address.sin_port);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  std::string path() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int accept() {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 5000) != 1) return -1;
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }
  void close_peer() {
    ::close(peer_);
    peer_ = -1;
  }

 private:
  int fd_ = -1;
  int peer_ = -1;
  int port_ = 0;
};

// Opens `line` to `path`, finishing a connection under way.
Line::Opened open_line(TcpLine& line, const std::string& path, std::string& error) {
  Line::Opened opened = line.open({.path = path}, error);
  for (int k = 0; k < 500 && opened == Line::Opened::kPending; ++k) {
    pollfd ready{.fd = line.fd(), .events = POLLOUT, .revents = 0};
    ::poll(&ready, 1, 10);
    opened = line.open({.path = path}, error);
  }
  return opened;
}

// Opens `line` over RFC 2217 to `server`, finishing a connection under way.
Line::Opened open_telnet(ryv::line::TelnetLine& line, const Listener& server, std::string& error) {
  const std::string path = "rfc2217" + server.path().substr(std::string("tcp").size());
  Line::Opened opened = line.open({.path = path, .baud = 9600}, error);
  for (int k = 0; k < 500 && opened == Line::Opened::kPending; ++k) {
    ::usleep(10000);
    opened = line.open({.path = path, .baud = 9600}, error);
  }
  return opened;
}

long read_some(TcpLine& line, unsigned char* bytes, std::size_t n) {
  pollfd ready{.fd = line.fd(), .events = POLLIN, .revents = 0};
  ::poll(&ready, 1, 5000);
  return line.read(bytes, n);
}

TEST(TcpLine, ConnectsWithoutBlockingAndCarriesBothDirections) {
  Listener server;
  TcpLine line;
  std::string error;
  ASSERT_EQ(open_line(line, server.path(), error), Line::Opened::kOpen) << error;
  EXPECT_TRUE(line.is_open());
  const int peer = server.accept();
  ASSERT_GE(peer, 0);

  const std::string command = "~20014A410000FDA8\r";
  ASSERT_EQ(line.write(reinterpret_cast<const unsigned char*>(command.data()), command.size()),
            static_cast<long>(command.size()));
  char got[64] = {};
  ASSERT_EQ(::recv(peer, got, sizeof got, 0), static_cast<ssize_t>(command.size()));
  EXPECT_EQ(std::string(got, command.size()), command);

  // Stale input goes with the flush; what comes after it is read.
  ASSERT_EQ(::send(peer, "stale", 5, 0), 5);
  ::usleep(20000);
  line.flush_input();
  ASSERT_EQ(::send(peer, "\xFF\x7E", 2, 0), 2);  // bytes of any value pass as they are
  unsigned char bytes[16];
  ASSERT_EQ(read_some(line, bytes, sizeof bytes), 2);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0x7E);

  // The far end going away reads as a hang-up; writing then fails, with
  // no SIGPIPE.
  server.close_peer();
  EXPECT_EQ(read_some(line, bytes, sizeof bytes), 0);
  long written = 0;
  for (int k = 0; k < 10 && written >= 0; ++k) {
    written = line.write(bytes, 2);
    ::usleep(5000);
  }
  EXPECT_EQ(written, -1);
  line.close();
  EXPECT_FALSE(line.is_open());
  EXPECT_EQ(line.fd(), -1);

  // Open again: the address resolved before is connected to again.
  ASSERT_EQ(open_line(line, server.path(), error), Line::Opened::kOpen) << error;
  EXPECT_GE(server.accept(), 0);
}

TEST(TcpLine, WhatCannotBeOpenedSaysWhy) {
  int free_port = 0;
  {
    Listener closed;  // its port is free again once it is gone
    free_port = closed.port();
  }
  const struct {
    std::string path;
    std::string error_starts;
  } rows[] = {
      {"tcp://127.0.0.1:" + std::to_string(free_port), "connect: Connection refused"},
      {"tcp://127.0.0.1", "expected tcp://HOST:PORT"},
      {"tcp://127.0.0.1:0", "the port of tcp://127.0.0.1:0 is not 1 to 65535"},
      {"tcp://127.0.0.1:70000", "the port of tcp://127.0.0.1:70000 is not 1 to 65535"},
      {"tcp://:4001", "no host in tcp://:4001"},
      {"tcp://[::1:4001", "expected tcp://[ADDRESS]:PORT"},
  };
  for (const auto& row : rows) {
    TcpLine line;
    std::string error;
    EXPECT_EQ(open_line(line, row.path, error), Line::Opened::kFailed) << row.path;
    EXPECT_EQ(error.rfind(row.error_starts, 0), 0U) << row.path << ": " << error;
    EXPECT_FALSE(line.is_open());
    EXPECT_EQ(line.fd(), -1) << row.path;
  }
}

// Over RFC 2217 the line's 0xFF bytes come doubled; a read takes all that
// waits (a short read means the socket held no more), undoubled, and the
// host's opening has gone out first.
TEST(TelnetLine, AReadTakesAllThatWaitsWithIacUndone) {
  Listener server;
  ryv::line::TelnetLine line;
  std::string error;
  ASSERT_EQ(open_telnet(line, server, error), Line::Opened::kOpen) << error;
  const int peer = server.accept();
  ASSERT_GE(peer, 0);
  unsigned char opening[128];
  ASSERT_GT(::recv(peer, opening, sizeof opening, 0), 0);
  EXPECT_EQ(opening[0], 0xFF);  // IAC WILL BINARY first

  const std::string doubled(600, '\xFF');  // 300 bytes of 0xFF on the line
  ASSERT_EQ(::send(peer, doubled.data(), doubled.size(), 0), 600);
  ::usleep(50000);
  unsigned char bytes[512];
  ASSERT_EQ(line.read(bytes, sizeof bytes), 300);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[299], 0xFF);
  EXPECT_EQ(line.read(bytes, sizeof bytes), -1);
  EXPECT_EQ(errno, EAGAIN);
}

// A server that sends Telnet commands without end: each read takes a
// bounded amount and returns, the replies stay few, and once the bound on
// negotiation is passed the connection is dropped and the line says why.
TEST(TelnetLine, AServerThatNegotiatesWithoutEndIsDroppedAndNeverHoldsARead) {
  using ryv::line::TelnetLine;
  auto repeat = [](const std::vector<unsigned char>& unit, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(unit.begin(), unit.end());
    return out;
  };
  const std::size_t flood = 64 * 1024;
  const struct {
    const char* what;
    std::string wire;
  } rows[] = {
      {"NOPs", repeat({0xFF, 0xF1}, flood)},
      {"an option toggled", repeat({0xFF, 0xFB, 0x18, 0xFF, 0xFC, 0x18}, flood)},
      {"every option asked for",
       [&] {
         std::string out;
         for (int k = 0; out.size() < flood; ++k)
           out += std::string{'\xFF', k % 2 ? '\xFD' : '\xFB', static_cast<char>(k / 2 % 256)};
         return out;
       }()},
      {"a subnegotiation that never ends", "\xFF\xFA\x2C" + std::string(flood, 'x')},
  };
  for (const auto& row : rows) {
    Listener server;
    TelnetLine line;
    std::string error;
    ASSERT_EQ(open_telnet(line, server, error), Line::Opened::kOpen) << error;
    const int peer = server.accept();
    ASSERT_GE(peer, 0);
    std::size_t sent = 0;
    while (sent < row.wire.size()) {
      const long n = ::send(peer, row.wire.data() + sent, row.wire.size() - sent, MSG_DONTWAIT);
      if (n <= 0) break;  // the rest waits for room; reads below make it
      sent += static_cast<std::size_t>(n);
    }
    int reads = 0;
    long got = 0;
    int left_after_first = 0;
    unsigned char bytes[512];
    do {
      pollfd ready{.fd = line.fd(), .events = POLLIN, .revents = 0};
      ::poll(&ready, 1, 1000);
      got = line.read(bytes, sizeof bytes);
      if (++reads == 1) ::ioctl(line.fd(), FIONREAD, &left_after_first);
      while (sent < row.wire.size()) {
        const long n = ::send(peer, row.wire.data() + sent, row.wire.size() - sent, MSG_DONTWAIT);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
    } while (got < 0 && errno == EAGAIN && reads < 100);
    EXPECT_EQ(got, -1) << row.what;
    EXPECT_FALSE(line.is_open()) << row.what;
    EXPECT_NE(line.failure().find("Telnet negotiation; connection dropped"), std::string::npos)
        << row.what << ": " << line.failure();
    // A read returned with the flood still waiting, and the drop came
    // within a few reads of the bound on negotiation.
    EXPECT_GT(left_after_first, 0) << row.what;
    EXPECT_LE(reads, static_cast<int>(ryv::telnet::kMaxNegotiationBytes / 2 / 512) + 2) << row.what;
    std::size_t replies = 0;
    for (long n; (n = ::recv(peer, bytes, sizeof bytes, MSG_DONTWAIT)) > 0;)
      replies += static_cast<std::size_t>(n);
    EXPECT_LT(replies, ryv::telnet::kMaxNegotiationBytes) << row.what;
  }
}

TEST(TcpLine, TakesAnIpv6AddressInBrackets) {
  std::string error;
  const auto parsed = ryv::line::parse_tcp_path("tcp://[::1]:4001", "tcp", error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->host, "::1");
  EXPECT_EQ(parsed->port, "4001");
  EXPECT_TRUE(ryv::line::is_tcp_path("tcp://x:1"));
  EXPECT_FALSE(ryv::line::is_tcp_path("/dev/ttyUSB0"));
}

}  // namespace
