// Test fixture: a program run by a test, with its standard output and error
// read through pipes. Reading waits for what the program prints (a readiness
// line) with a time limit instead of sleeping. A given input is fed to its
// standard input while reading. The destructor stops the program if it
// still runs (SIGKILL, its pid only) and reaps it.
//
// Threads: the test's thread; one pipe reader per child, no threads.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryv::testing {

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Runs `argv[0]` (a path) with `argv` in `cwd` (empty: the test's own).
  // `in_child`, if given, runs in the new process just before the program
  // starts (to set a resource limit, say). With `input` the program reads it
  // on its standard input, then end of file; without, it shares the test's.
  explicit ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd = {},
                        const std::function<void()>& in_child = {},
                        const std::optional<std::string>& input = std::nullopt) {
    int out[2], err[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    // A socket rather than a pipe: a program that ends without reading must
    // not raise SIGPIPE in the test (sent with MSG_NOSIGNAL).
    if (input && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)
      throw std::runtime_error("socketpair failed");
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (input) ::dup2(in[1], STDIN_FILENO);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      if (in_child) in_child();
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    if (input) {
      ::close(in[1]);
      in_fd_ = in[0];
      in_ = *input;
      if (in_.empty()) close_input();
    }
  }
  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
    if (in_fd_ >= 0) ::close(in_fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output (without '\n'), or nullopt when none
  // came within `limit` or the output ended.
  std::optional<std::string> read_line(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto nl = out_.find('\n', line_start_);
      if (nl != std::string::npos) {
        std::string line = out_.substr(line_start_, nl - line_start_);
        line_start_ = nl + 1;
        return line;
      }
      if (!pump(until)) return std::nullopt;
    }
  }
  // Reads lines until one contains `text`; true when it came within `limit`.
  bool wait_for_line(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      const auto line = read_line(left);
      if (!line) return false;
      if (line->find(text) != std::string::npos) return true;
    }
  }

  // Reads until standard error holds `text` after what earlier calls found;
  // true when it came within `limit`.
  bool wait_for_error(const std::string& text, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      const auto at = err_.find(text, err_seen_);
      if (at != std::string::npos) {
        err_seen_ = at + text.size();
        return true;
      }
      if (!pump(until)) return false;
    }
  }

  // Reads both outputs to their end and reaps the program. Returns its exit
  // status, 128 + the signal that ended it, or -1 when it did not end within
  // `limit` (it is then killed).
  int wait(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0)
      if (!pump(until)) break;
    if (out_fd_ >= 0 || err_fd_ >= 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      status_ = -1;
      return -1;
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }

  void send(int signal) const { ::kill(pid_, signal); }
  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  // Waits for output until `until`; false at the time limit or when both
  // pipes have ended.
  bool pump(Clock::time_point until) {
    pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {in_fd_, POLLOUT, 0}};
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    if (::poll(fds, 3, static_cast<int>(left)) <= 0) return false;
    drain(fds[0], out_fd_, out_);
    drain(fds[1], err_fd_, err_);
    feed(fds[2]);
    return true;
  }
  // Sends what the socket takes of the input without waiting; closes it
  // once all is sent or the program has closed its end.
  void feed(const pollfd& p) {
    if (in_fd_ < 0 || p.revents == 0) return;
    const ssize_t n =
        ::send(in_fd_, in_.data() + in_sent_, in_.size() - in_sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) in_sent_ += static_cast<std::size_t>(n);
    if ((n < 0 && errno != EAGAIN && errno != EINTR) || in_sent_ == in_.size()) close_input();
  }
  void close_input() {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  static void drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;
  std::string out_, err_, in_;
  std::size_t in_sent_ = 0;
  std::size_t line_start_ = 0;
  std::size_t err_seen_ = 0;
  std::optional<int> status_;
};

}  // namespace ryv::testing
