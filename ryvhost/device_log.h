// The devices' own lines: what plug-ins and the device library write on
// standard output and standard error ("rvSize is 0", the rule-file search,
// "port /dev/ttyS0: reopened"). They never mix with the host's lines or its
// line output: while the log lives, descriptors 1 and 2 point into a
// pipe, and after every call into a device the host takes what the
// call wrote as that unit's lines and appends them to the device log file:
//
//   2025-03-01 14:05:09 ups-1: rvSize is 0
//
// What is written outside any device call (a library of the host's own)
// is taken as the lines of "-" once it reaches the pipe: the host's loop
// waits on pipe_fd() for it and flushes the standard streams at the end of
// each turn, so a turn reads the pipe only when something waits there.
//
// Threads: the host thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

  // What was written since the last take, as the lines of `unit`.
  void take(std::string_view unit);
  // Readable while something written outside a device call waits.
  int pipe_fd() const { return capture_fd_; }
  // What the standard streams hold goes into the pipe.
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
  bool lost_ = false;
};

}  // namespace ryvhost
