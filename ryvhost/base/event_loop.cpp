#include "ryvhost/base/event_loop.h"

#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace ryvhost {
namespace {

constexpr std::size_t kNoSlot = static_cast<std::size_t>(-1);
constexpr int kMaxEvents = 64;

[[noreturn]] void system_fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

EventLoop::EventLoop() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) system_fail("epoll_create1");
  const sigset_t set = stop_signals();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) system_fail("pthread_sigmask");
  signal_fd_ = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signal_fd_ < 0) system_fail("signalfd");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the stop signals
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, signal_fd_, &ev) != 0) system_fail("epoll_ctl");
}

EventLoop::~EventLoop() {
  ::close(signal_fd_);
  ::close(epoll_fd_);
  const sigset_t set = signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

sigset_t EventLoop::signal_set() const {
  sigset_t set = stop_signals();
  for (const SignalHandler& h : signal_handlers_) sigaddset(&set, h.signo);
  return set;
}

void EventLoop::on_signal(int signo, std::function<void()> handler) {
  signal_handlers_.push_back({signo, std::move(handler)});
  const sigset_t set = signal_set();
  if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) system_fail("pthread_sigmask");
  if (::signalfd(signal_fd_, &set, SFD_NONBLOCK | SFD_CLOEXEC) < 0) system_fail("signalfd");
}

void EventLoop::take_signals() {
  sigset_t came;
  sigemptyset(&came);
  signalfd_siginfo info;
  while (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    const int signo = static_cast<int>(info.ssi_signo);
    if (signo == SIGINT || signo == SIGTERM)
      stop_ = true;
    else
      sigaddset(&came, signo);
  }
  if (stop_) return;
  for (const SignalHandler& h : signal_handlers_)
    if (sigismember(&came, h.signo) == 1) h.handler();
}

void EventLoop::add(Pollable& p) {
  p.loop_ = this;
  refresh(p);
}

void EventLoop::remove(Pollable& p) {
  watch(p, -1, 0);
  heap_remove(p);
  p.loop_ = nullptr;
}

void EventLoop::retire(std::unique_ptr<Pollable> p) {
  if (p == nullptr) return;
  remove(*p);
  retired_.push_back(std::move(p));
}

void EventLoop::refresh(Pollable& p) {
  if (p.loop_ != this) return;
  const std::uint32_t events = (p.wants_read() ? std::uint32_t{EPOLLIN} : 0U) |
                               (p.wants_write() ? std::uint32_t{EPOLLOUT} : 0U);
  watch(p, p.fd(), events);
  heap_set(p, p.deadline());
}

void EventLoop::watch(Pollable& p, int fd, std::uint32_t events) {
  if (fd == p.watched_fd_ && events == p.watched_events_) return;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &p;
  if (fd >= 0 && fd == p.watched_fd_) {
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) system_fail("epoll_ctl");
    p.watched_events_ = events;
    return;
  }
  if (p.watched_fd_ >= 0) {
    // The descriptor may be closed already, which removed it by itself.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, p.watched_fd_, nullptr);
    p.watched_fd_ = -1;
  }
  if (fd < 0) return;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    if (errno != EEXIST) system_fail("epoll_ctl");
    // A closed descriptor's number came back: same file table slot, new file.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) system_fail("epoll_ctl");
  }
  p.watched_fd_ = fd;
  p.watched_events_ = events;
}

void EventLoop::place(std::size_t i, Pollable* p) {
  heap_[i] = p;
  p->heap_slot_ = i;
}

void EventLoop::sift_up(std::size_t i) {
  Pollable* p = heap_[i];
  while (i > 0) {
    const std::size_t parent = (i - 1) / 2;
    if (heap_[parent]->heap_time_ <= p->heap_time_) break;
    place(i, heap_[parent]);
    i = parent;
  }
  place(i, p);
}

void EventLoop::sift_down(std::size_t i) {
  Pollable* p = heap_[i];
  const std::size_t n = heap_.size();
  for (;;) {
    std::size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && heap_[child + 1]->heap_time_ < heap_[child]->heap_time_) ++child;
    if (p->heap_time_ <= heap_[child]->heap_time_) break;
    place(i, heap_[child]);
    i = child;
  }
  place(i, p);
}

void EventLoop::heap_set(Pollable& p, std::optional<Clock::time_point> when) {
  if (!when) {
    heap_remove(p);
    return;
  }
  if (p.heap_slot_ == kNoSlot) {
    p.heap_time_ = *when;
    heap_.push_back(&p);
    p.heap_slot_ = heap_.size() - 1;
    sift_up(p.heap_slot_);
    return;
  }
  const bool earlier = *when < p.heap_time_;
  p.heap_time_ = *when;
  if (earlier)
    sift_up(p.heap_slot_);
  else
    sift_down(p.heap_slot_);
}

void EventLoop::heap_remove(Pollable& p) {
  const std::size_t i = p.heap_slot_;
  if (i == kNoSlot) return;
  p.heap_slot_ = kNoSlot;
  Pollable* last = heap_.back();
  heap_.pop_back();
  if (last == &p) return;
  place(i, last);
  sift_up(i);
  sift_down(last->heap_slot_);
}

int EventLoop::wait_ms(Clock::time_point now) const {
  if (heap_.empty()) return -1;
  const auto left = heap_.front()->heap_time_ - now;
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up: waking a little late is harmless, waking early spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 3600000 ? 3600000 : static_cast<int>(ms);
}

bool EventLoop::run(const std::function<bool()>& done) {
  epoll_event events[kMaxEvents];
  while (!stop_ && !done()) {
    const int n = ::epoll_wait(epoll_fd_, events, kMaxEvents, wait_ms(Clock::now()));
    if (n < 0) {
      if (errno == EINTR) continue;
      system_fail("epoll_wait");
    }
    Clock::time_point now = Clock::now();
    const Clock::time_point turn_began = now;
    for (int i = 0; i < n && !stop_; ++i) {
      auto* p = static_cast<Pollable*>(events[i].data.ptr);
      if (p == nullptr) {
        take_signals();
        if (stop_) break;
        continue;
      }
      if (p->loop_ != this || p->watched_fd_ < 0) continue;  // removed in this turn
      const std::uint32_t got = events[i].events;
      // A hang-up while only output is awaited goes to the writer, who
      // finds the error on its next write.
      const bool trouble = (got & (EPOLLHUP | EPOLLERR)) != 0;
      if ((got & EPOLLOUT) != 0 || (trouble && (p->watched_events_ & EPOLLIN) == 0)) {
        p->on_writable(now);
        refresh(*p);
        if (p->loop_ != this || p->watched_fd_ < 0) continue;
      }
      if (((got & EPOLLIN) != 0 || trouble) && (p->watched_events_ & EPOLLIN) != 0) {
        p->on_readable(now, trouble && (got & EPOLLIN) == 0);
        refresh(*p);
      }
    }
    if (stop_) break;
    now = Clock::now();
    due_.clear();
    // Everyone due now, taken first so that a callback that sets itself due
    // again waits for the next turn.
    while (!heap_.empty() && heap_.front()->heap_time_ <= now) {
      Pollable* p = heap_.front();
      heap_remove(*p);
      due_.push_back(p);
    }
    for (Pollable* p : due_) {
      if (p->loop_ != this) continue;
      p->on_deadline(now);
      refresh(*p);
    }
    if (after_each_turn_) after_each_turn_();
    retired_.clear();
    count_turn(Clock::now() - turn_began - std::exchange(stopped_in_turn_, {}));
  }
  retired_.clear();
  return stop_;
}

void EventLoop::after_each_turn(std::function<void()> work) { after_each_turn_ = std::move(work); }

void EventLoop::on_long_turn(std::function<void(Clock::duration)> report) {
  on_long_turn_ = std::move(report);
}

void EventLoop::count_turn(Clock::duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  for (std::size_t i = 0; i < kTurnBounds.size(); ++i)
    if (seconds <= kTurnBounds[i]) ++turn_times_.within[i];
  ++turn_times_.count;
  turn_times_.sum_seconds += seconds;
  if (took > kLongTurn && on_long_turn_) on_long_turn_(took);
}

}  // namespace ryvhost
