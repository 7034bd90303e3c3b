// A line to a unit behind a serial device server speaking RFC 2217 (Telnet
// with the COM port control option): rfc2217://HOST:PORT. The connection is
// a TcpLine's (tcp_line.h: connecting without blocking, one resolution,
// keep-alive, TCP_NODELAY); once it is made the host asks for binary mode
// and sets the server's serial port to the unit's baud rate and parity, 8
// data bits and 1 stop bit. IAC is doubled in what is written and undone
// in what is read (a 0xFF byte of line noise reaches the decoder as one
// 0xFF); Telnet's commands are answered and never reach the transport. A
// server that negotiates without end (telnet_codec.h) is dropped, and
// failure() says why.
//
// Threads: one at a time, like every Line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "line/line.h"
#include "line/tcp_line.h"
#include "line/telnet_codec.h"

namespace ryv::line {

class TelnetLine : public Line {
 public:
  // Raw bytes one read() takes from the socket at most.
  static constexpr std::size_t kReadPerCall = 4096;

  Opened open(const Settings& settings, std::string& error) override;
  bool is_open() const override { return tcp_.is_open(); }
  // Only the line's data: a read that brought Telnet's commands alone
  // reports EAGAIN, and a short read means the socket held no more.
  long read(unsigned char* bytes, std::size_t n) override;
  long write(const unsigned char* bytes, std::size_t n) override;
  std::string failure() const override { return failure_; }
  void flush_input() override;
  void close() override;
  int fd() const override { return tcp_.fd(); }

  // The baud rate the server last reported for its port; 0 before any.
  std::uint32_t reported_baud() const { return decoder_.reported_baud(); }

 private:
  bool send_all(const std::vector<unsigned char>& bytes);
  // Drops the connection, saying why, once the server has passed the
  // decoder's bound on negotiation.
  bool negotiated_without_end();

  TcpLine tcp_;
  telnet::TelnetDecoder decoder_;
  std::vector<unsigned char> data_;  // decoded and not yet read
  std::size_t data_at_ = 0;
  std::vector<unsigned char> out_;  // reused for escaping
  std::string failure_;
};

}  // namespace ryv::line
