// A line to a unit behind a serial device server, over raw TCP: the bytes
// of the serial line, as device servers offer them in their TCP server
// mode. The port's path is tcp://HOST:PORT (an IPv6 address in brackets,
// tcp://[::1]:4001).
//
// Opening connects without blocking: open() reports kPending while the
// name is looked up or the connection is under way, and called again
// finishes it (kOpen, or kFailed with the cause, as "connect: Connection
// refused"); a connection not made within kConnectTimeout fails. HOST is resolved once and that
// address is kept for every later open: only the configured address is ever connected to. The
// lookup runs off the caller's thread (name_lookup.h): open() reports kPending while it runs, and a
// failure, kept for a back-off, fails every open meanwhile without a new lookup. TCP keep-alive and
// TCP_NODELAY are on. The far end closing shows as a read of 0, as a serial port's hang-up does.
// Baud rate and parity are the device server's: ignored here.
//
// Threads: one at a time, like every Line.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "line/line.h"

namespace ryv::line {

// HOST and PORT of a tcp:// path, or nullopt with `error` saying what is
// wrong with it.
struct TcpAddress {
  std::string host;
  std::string port;
};
std::optional<TcpAddress> parse_tcp_path(const std::string& path, const char* scheme,
                                         std::string& error);

// True for a path a TcpLine opens, and for one a TelnetLine does
// (telnet_line.h), whose connection is a TcpLine's.
bool is_tcp_path(const std::string& path);
bool is_rfc2217_path(const std::string& path);

class TcpLine : public Line {
 public:
  static constexpr auto kConnectTimeout = std::chrono::seconds(3);

  TcpLine() = default;
  ~TcpLine() override;

  Opened open(const Settings& settings, std::string& error) override;
  bool is_open() const override { return open_; }
  long read(unsigned char* bytes, std::size_t n) override;
  long write(const unsigned char* bytes, std::size_t n) override;
  void flush_input() override;
  void close() override;
  int fd() const override { return fd_; }

 private:
  Opened start_connect(std::string& error);
  Opened finish_connect(std::string& error);

  std::string path_;  // the address below was resolved for
  std::optional<sockaddr_storage> address_;
  socklen_t address_size_ = 0;
  int fd_ = -1;
  bool open_ = false;
  std::chrono::steady_clock::time_point connect_started_{};
};

}  // namespace ryv::line
