// Opening a serial line the way the transport needs it: raw, 8 data bits,
// the given parity, 1 stop bit, non-blocking, no controlling terminal, and
// for this process alone (an exclusive flock, and the terminal's exclusive
// mode) until close_line.
//
// TermiosLine is that line as a ryv::line::Line; RyvSPDevice
// (host/ryv_device.cpp) owns it, and the lock goes with it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "line/line.h"

namespace ryv::serial {

// True for the standard termios rates 1200 .. 115200 bit/s.
bool is_standard_baud(int baud);
// Those rates, lowest first.
std::vector<int> standard_bauds();

// Opens and configures the line at `path`. Returns the descriptor, or -1
// with `error` saying what failed ("open: No such file or directory", "is
// in use by another process").
int open_line(const std::string& path, int baud, EnumParity parity, std::string& error);

// Gives up the line's exclusive mode and closes it.
void close_line(int fd);

// Drops whatever the line has received and not yet been read.
void flush_input(int fd);

// A serial line, opened with open_line and closed with close_line. It
// opens at once or not at all: never kPending.
class TermiosLine : public line::Line {
 public:
  TermiosLine() = default;
  ~TermiosLine() override;

  Opened open(const line::Settings& settings, std::string& error) override;
  bool is_open() const override { return fd_ >= 0; }
  long read(unsigned char* bytes, std::size_t n) override;
  long write(const unsigned char* bytes, std::size_t n) override;
  void flush_input() override;
  void close() override;
  int fd() const override { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace ryv::serial
