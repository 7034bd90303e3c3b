#include "ryvhost/base/acceptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <utility>

#include "ryvhost/base/listen_socket.h"

namespace ryvhost {
namespace {

// Taken in one turn, so that a burst of clients does not keep the loop from
// the rest.
constexpr int kAcceptsPerTurn = 64;

// What is short, for the log line.
std::string shortage(int error) {
  if (error == ENFILE) {
    std::string most;
    std::ifstream("/proc/sys/fs/file-max") >> most;
    return "the system's table of open files is full" +
           (most.empty() ? std::string() : " (fs.file-max " + most + ")");
  }
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return "all " + std::to_string(limit.rlim_cur) + " the host may open are in use (RLIMIT_NOFILE)";
}

}  // namespace

Acceptor::Acceptor(int listen_fd, std::string server, EventLoop& loop, HostLog& log, Take take,
                   std::function<bool()> has_room)
    : fd_(listen_fd),
      server_(std::move(server)),
      address_(bound_address(listen_fd)),
      loop_(loop),
      log_(log),
      take_(std::move(take)),
      has_room_(std::move(has_room)) {
  try {
    loop_.add(*this);
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

Acceptor::~Acceptor() {
  loop_.remove(*this);
  ::close(fd_);
}

bool Acceptor::wants_read() const { return !retry_at_ && (!has_room_ || has_room_()); }

void Acceptor::connection_closed() {
  if (retry_at_) retry_at_ = Clock::now();
  loop_.refresh(*this);
}

void Acceptor::on_readable(Clock::time_point now, bool) { accept_waiting(now); }

void Acceptor::on_deadline(Clock::time_point now) {
  retry_at_.reset();
  accept_waiting(now);
}

void Acceptor::accept_waiting(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn && (!has_room_ || has_room_()); ++i) {
    sockaddr_storage peer{};
    socklen_t size = sizeof peer;
    const int fd =
        ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      // Said at the first client taken after a shortage: the next accept
      // may wait for room (has_room_) long after.
      if (short_logged_) {
        short_logged_ = false;
        log_.line(Priority::notice, server_ + " on " + address_ + ": accepting new clients again");
      }
      take_(fd, peer, now);
      continue;
    }
    if (errno == EMFILE || errno == ENFILE) {
      out_of_descriptors(errno, now);
      return;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;  // that one left; others may wait
    return;
  }
}

void Acceptor::out_of_descriptors(int error, Clock::time_point now) {
  retry_at_ = now + kRetryInterval;
  if (short_logged_) return;
  short_logged_ = true;
  log_.line(Priority::warning, server_ + " on " + address_ +
                                   ": no file descriptor left for a new client: " +
                                   shortage(error) + "; new clients wait until one is free");
}

}  // namespace ryvhost
