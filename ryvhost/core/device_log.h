// The devices' own lines: what plug-ins and the device library write on
// standard output and standard error ("rvSize is 0", the rule-file search,
// "port /dev/ttyS0: reopened"). They never mix with the host's lines or its
// line output, and after every call into a device the host takes what the
// call wrote as that unit's lines and appends them to the device log file:
//
//   2025-03-01 14:05:09 ups-1: rvSize is 0
//
// While the log lives, the standard streams, C++ (std::cout, std::cerr,
// std::clog) and C (stdout, stderr), write into memory, in the order they
// are written, so that a call that wrote nothing costs no system call at
// all; descriptors 1 and 2 point into a pipe for what is written around
// the streams. What is written outside any device call (a library of the
// host's own) is taken as the lines of "-": from the streams at the end of
// each turn of the host's loop (flush_streams), from the pipe once it
// reaches it (the loop waits on pipe_fd()).
//
// Threads: the host thread takes; the streams may be written from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ryvhost {

class DeviceLog {
 public:
  using WallClock = std::function<std::int64_t()>;

  // Opens `file` for appending (creating it as a private file) and points
  // standard output and standard error into the log. Throws
  // std::runtime_error.
  DeviceLog(const std::filesystem::path& file, WallClock clock);
  ~DeviceLog();
  DeviceLog(const DeviceLog&) = delete;
  DeviceLog& operator=(const DeviceLog&) = delete;

  const std::filesystem::path& file() const { return file_; }
  // Standard output as it was (the terminal, the pipe): for the screen or
  // the line output. Open while the log lives.
  int original_stdout() const { return saved_stdout_; }

  // What the streams took since the last take, as the lines of `unit`.
  void take(std::string_view unit);
  // Readable while something written to descriptor 1 or 2 around the
  // streams waits.
  int pipe_fd() const { return capture_fd_; }
  // What waits there, as the lines of "-".
  void take_pipe();
  // What the streams took outside any device call, as the lines of "-".
  void flush_streams();
  // Goes on in the file now at the path (after logrotate moved it away).
  // Throws; the file in use stays.
  void reopen();
  // Takes what is left and points standard output and error back.
  void finish();
  // Whether lines were lost: a write to the file failed, or a device's
  // stream stopped at a failed write.
  bool lost() const { return lost_; }

 private:
  class Streams;
  void add(std::string_view unit, std::string_view bytes);
  void end_partial_line();
  void write_out();

  std::filesystem::path file_;
  WallClock clock_;
  int log_fd_ = -1;
  int capture_fd_ = -1;  // the pipe's end the log reads
  int writer_fd_ = -1;   // its end behind descriptors 1 and 2
  int saved_stdout_ = -1;
  int saved_stderr_ = -1;
  std::string partial_;  // a line not ended yet, of partial_unit_
  std::string partial_unit_;
  std::string out_;  // the lines of one take; reused
  std::unique_ptr<Streams> streams_;
  bool lost_ = false;
};

}  // namespace ryvhost
