/*
 * Plays a line in memory: read() hands out the bytes given to put_input(), and write() stores each
 * call's bytes as a separate entry. An eventfd lets a waiting loop see when there is something to
 * read. Its counter is non-zero while the line is open and has input or a hang-up, so a method
 * that changes any of these must call update_readable() afterwards.
 */
#include "line/memory_line.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace ryv::line {

MemoryLine::MemoryLine() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (event_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MemoryLine::~MemoryLine() { ::close(event_fd_); }

Line::Opened MemoryLine::open(const Settings& /*settings*/, std::string& error) {
  if (open_) return Opened::kOpen;
  if (!open_error_.empty()) {
    error = open_error_;
    return Opened::kFailed;
  }
  open_ = true;
  // Without this a line opened again after a hang-up would read 0 at once. Input put in before
  // opening is kept.
  hung_up_ = false;
  update_readable();
  return Opened::kOpen;
}

// Input still queued is delivered before a hang-up shows as 0.
long MemoryLine::read(unsigned char* bytes, std::size_t n) {
  long result = -1;
  if (!open_) {
    errno = EBADF;
  } else if (!input_.empty() && n > 0) {
    const std::size_t take = std::min(n, input_.size());
    std::copy_n(input_.begin(), take, bytes);
    input_.erase(input_.begin(), input_.begin() + static_cast<long>(take));
    result = static_cast<long>(take);
  } else if (hung_up_) {
    result = 0;
  } else {
    errno = EAGAIN;
  }
  update_readable();
  return result;
}

long MemoryLine::write(const unsigned char* bytes, std::size_t n) {
  if (!open_ || write_error_ != 0) {
    errno = open_ ? write_error_ : EBADF;
    return -1;
  }
  writes_.emplace_back(bytes, bytes + n);
  return static_cast<long>(n);
}

void MemoryLine::flush_input() {
  input_.clear();
  update_readable();
}

void MemoryLine::close() {
  open_ = false;
  // Unread input does not survive into the next open.
  input_.clear();
  update_readable();
}

void MemoryLine::put_input(std::string_view bytes) {
  input_.insert(input_.end(), bytes.begin(), bytes.end());
  update_readable();
}

void MemoryLine::hang_up() {
  hung_up_ = true;
  update_readable();
}

void MemoryLine::update_readable() {
  const bool readable = open_ && (!input_.empty() || hung_up_);
  // Acts on changes only: one write of 1 raises the counter, and one read brings it back to zero.
  if (readable == readable_) return;
  eventfd_t count = 0;
  if (readable)
    ::eventfd_write(event_fd_, 1);
  else
    ::eventfd_read(event_fd_, &count);
  readable_ = readable;
}

}  // namespace ryv::line
