#include "ryvhost/device_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "ryvhost/private_file.h"
#include "ryvhost/text_format.h"

namespace ryvhost {
namespace {

// What the devices may write in one call: the pipe's room. A device that
// writes more finds the pipe full, and those lines are lost (and the loss
// reported); the host thread never waits on itself.
constexpr int kPipeRoom = 1 << 20;
// A device that writes this much without a newline gets a line anyway.
constexpr std::size_t kLongestLine = 64 * 1024;

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Both C++ and C streams of standard output: a device may use either.
void flush_standard_output() {
  std::cout.flush();
  std::fflush(stdout);
}

}  // namespace

DeviceLog::DeviceLog(const std::filesystem::path& file, WallClock clock)
    : file_(file), clock_(std::move(clock)) {
  log_fd_ = open_private_file(file, O_WRONLY | O_APPEND, "the device log");
  try {
    // A pipe, unlike a file, knows no file-size limit (ulimit -f).
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) fail("cannot make the device lines' pipe");
    capture_fd_ = ends[0];
    writer_fd_ = ends[1];
    // As much room as the system grants without privileges; less is fine.
    for (int room = kPipeRoom; room >= 65536 && ::fcntl(writer_fd_, F_SETPIPE_SZ, room) < 0;)
      room /= 2;
    flush_standard_output();
    saved_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    saved_stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_stdout_ < 0 || saved_stderr_ < 0) fail("cannot keep standard output");
    if (::dup2(writer_fd_, STDOUT_FILENO) < 0 || ::dup2(writer_fd_, STDERR_FILENO) < 0)
      fail("cannot redirect standard output");
    // Line by line, so that a device's lines on the two streams keep their
    // order.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  } catch (...) {
    finish();
    throw;
  }
}

DeviceLog::~DeviceLog() { finish(); }

void DeviceLog::flush_streams() { flush_standard_output(); }

void DeviceLog::take(std::string_view unit) {
  if (capture_fd_ < 0) return;
  flush_standard_output();
  // A full pipe failed a write: the streams stopped there; they take lines
  // again.
  if (!std::cout || !std::cerr || std::ferror(stdout) || std::ferror(stderr)) {
    lost_ = true;
    std::cout.clear();
    std::cerr.clear();
    std::clearerr(stdout);
    std::clearerr(stderr);
  }
  char bytes[8192];
  for (;;) {
    const ssize_t n = ::read(capture_fd_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all taken
    add(unit, std::string_view(bytes, static_cast<std::size_t>(n)));
  }
  write_out();
}

void DeviceLog::add(std::string_view unit, std::string_view bytes) {
  if (!partial_.empty() && partial_unit_ != unit) end_partial_line();
  partial_unit_ = unit;
  partial_ += bytes;
  std::size_t begin = 0;
  for (std::size_t end; (end = partial_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    out_ += local_time_text(clock_());
    out_ += ' ';
    out_ += unit;
    out_ += ": ";
    out_.append(partial_, begin, end - begin);
    out_ += '\n';
  }
  partial_.erase(0, begin);
  if (partial_.size() >= kLongestLine) end_partial_line();
}

void DeviceLog::end_partial_line() {
  if (partial_.empty()) return;
  partial_ += '\n';
  const std::string unit = partial_unit_;
  std::string line;
  line.swap(partial_);
  add(unit, line);
}

void DeviceLog::write_out() {
  std::string_view text = out_;
  while (!text.empty()) {
    const ssize_t n = ::write(log_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      lost_ = true;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  out_.clear();
}

void DeviceLog::reopen() {
  const int fd = open_private_file(file_, O_WRONLY | O_APPEND, "the device log");
  ::close(log_fd_);
  log_fd_ = fd;
}

void DeviceLog::finish() {
  if (capture_fd_ >= 0 && saved_stdout_ >= 0) {
    take("-");
    end_partial_line();
    write_out();
  }
  if (saved_stdout_ >= 0) {
    flush_standard_output();
    ::dup2(saved_stdout_, STDOUT_FILENO);
    ::close(saved_stdout_);
    saved_stdout_ = -1;
  }
  if (saved_stderr_ >= 0) {
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    saved_stderr_ = -1;
  }
  for (int* fd : {&capture_fd_, &writer_fd_, &log_fd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

}  // namespace ryvhost
