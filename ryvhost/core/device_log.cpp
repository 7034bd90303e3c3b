#include "ryvhost/core/device_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "ryvhost/base/private_file.h"
#include "ryvhost/base/text_format.h"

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

// The standard streams written into one text in memory, C++ and C alike,
// unbuffered so that their order holds; what would not fit in the pipe's
// room is dropped, and the loss reported, as a full pipe's would be.
class DeviceLog::Streams : public std::streambuf {
 public:
  Streams() {
    cout_ = std::cout.rdbuf(this);
    cerr_ = std::cerr.rdbuf(this);
    clog_ = std::clog.rdbuf(this);
    static const cookie_io_functions_t kWrite = {
        .read = nullptr, .write = &Streams::write_cookie, .seek = nullptr, .close = nullptr};
    file_ = ::fopencookie(this, "w", kWrite);
    if (file_ == nullptr) {
      restore_cxx();
      throw std::runtime_error("cannot capture the standard streams");
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);
    stdout_ = stdout;
    stderr_ = stderr;
    stdout = file_;
    stderr = file_;
  }
  ~Streams() override {
    stdout = stdout_;
    stderr = stderr_;
    std::fclose(file_);
    restore_cxx();
  }
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // What was written since the last call; true when any was lost.
  bool take(std::string& into) {
    const std::lock_guard<std::mutex> hold(mutex_);
    into.swap(text_);
    text_.clear();
    const bool lost = lost_;
    lost_ = false;
    return lost;
  }
  bool empty() const {
    const std::lock_guard<std::mutex> hold(mutex_);
    return text_.empty() && !lost_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    append(&byte, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  static ssize_t write_cookie(void* self, const char* s, std::size_t n) {
    static_cast<Streams*>(self)->append(s, n);
    return static_cast<ssize_t>(n);
  }
  void append(const char* s, std::size_t n) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (text_.size() + n > static_cast<std::size_t>(kPipeRoom)) {
      lost_ = true;
      return;
    }
    text_.append(s, n);
  }
  void restore_cxx() {
    std::cout.rdbuf(cout_);
    std::cerr.rdbuf(cerr_);
    std::clog.rdbuf(clog_);
  }

  mutable std::mutex mutex_;
  std::string text_;
  bool lost_ = false;
  std::streambuf* cout_ = nullptr;
  std::streambuf* cerr_ = nullptr;
  std::streambuf* clog_ = nullptr;
  std::FILE* file_ = nullptr;
  std::FILE* stdout_ = nullptr;
  std::FILE* stderr_ = nullptr;
};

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
    streams_ = std::make_unique<Streams>();
  } catch (...) {
    finish();
    throw;
  }
}

DeviceLog::~DeviceLog() { finish(); }

void DeviceLog::flush_streams() {
  if (streams_ && !streams_->empty()) take("-");
}

void DeviceLog::take(std::string_view unit) {
  if (!streams_) return;
  std::string text;
  if (streams_->take(text)) lost_ = true;
  if (!text.empty()) add(unit, text);
  write_out();
}

void DeviceLog::take_pipe() {
  if (capture_fd_ < 0) return;
  char bytes[8192];
  for (;;) {
    const ssize_t n = ::read(capture_fd_, bytes, sizeof bytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: all taken
    add("-", std::string_view(bytes, static_cast<std::size_t>(n)));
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
    take_pipe();
    end_partial_line();
    write_out();
  }
  streams_.reset();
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
