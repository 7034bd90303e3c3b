// A line in memory, for tests: what the device writes is kept write by
// write, what the test puts in is read back, and a hang-up, a failed write
// or a refused open can be ordered, as a real line would show them.
//
// It is open from its construction, so a device needs no port path to use
// it; close() and open() model a port that goes away and comes back (open()
// ignores its settings). fd() is an eventfd that is readable while a read
// has something to report, so a poll loop can drive the line like a port.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "line/line.h"

namespace ryv::line {

class MemoryLine final : public Line {
 public:
  // Throws std::system_error when no eventfd is to be had.
  MemoryLine();
  ~MemoryLine() override;

  Opened open(const Settings& settings, std::string& error) override;
  bool is_open() const override { return open_; }
  long read(unsigned char* bytes, std::size_t n) override;
  long write(const unsigned char* bytes, std::size_t n) override;
  void flush_input() override;
  void close() override;
  int fd() const override { return open_ ? event_fd_ : -1; }

  // The far end's side.
  void put_input(std::string_view bytes);
  // Reads return 0 once the input before it is read; an open ends it.
  void hang_up();
  // Writes fail with `error` (an errno) from now on; 0 lets them through.
  void fail_writes(int error) { write_error_ = error; }
  // Opens fail with `error` from now on; empty lets them through.
  void refuse_open(std::string error) { open_error_ = std::move(error); }

  // Every write, in order, as its bytes.
  const std::vector<std::string>& writes() const { return writes_; }
  std::size_t input_waiting() const { return input_.size(); }

 private:
  // Sets the eventfd readable exactly while a read has something to report.
  void update_readable();

  int event_fd_;
  bool open_ = true;
  bool readable_ = false;
  bool hung_up_ = false;
  int write_error_ = 0;
  std::string open_error_;
  std::deque<unsigned char> input_;
  std::vector<std::string> writes_;
};

}  // namespace ryv::line
