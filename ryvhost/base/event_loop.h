// The host's one loop: waits on file descriptors and deadlines, and calls
// whoever is due.
//
// A Pollable offers at most one file descriptor and at most one deadline;
// it may also ask to hear when the descriptor takes output (wants_write).
// After calling a Pollable the loop asks it again for both (refresh), so a
// callback never needs to tell the loop what changed about itself; one that
// changes about someone else calls refresh() for it. Waiting is epoll with a
// time-out to the nearest deadline, which an indexed binary heap keeps: each
// event costs O(log N), never a walk over every Pollable. SIGINT and SIGTERM
// arrive through a signalfd and end run() after the current step, as
// stop() does from a callback (the screen's q); another signal, once taken
// (on_signal: SIGHUP, SIGWINCH), calls its handler.
//
// Every turn (from the wait's end to the end of its work) is timed: how
// long turns take is kept by bucket for the metrics, and a turn longer than
// kLongTurn, in which everyone else waited, is reported to on_long_turn's
// handler.
//
// Threads: everything runs on the thread that calls run().
#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace ryvhost {

using Clock = std::chrono::steady_clock;

class EventLoop;

class Pollable {
 public:
  virtual ~Pollable() = default;
  // The descriptor to wait on for input; -1 for none.
  virtual int fd() const = 0;
  // Input is waiting, or the descriptor hung up (`hung_up`).
  virtual void on_readable(Clock::time_point now, bool hung_up) = 0;
  virtual std::optional<Clock::time_point> deadline() const = 0;
  // Called once the deadline has passed.
  virtual void on_deadline(Clock::time_point now) = 0;
  // Whether to wait for fd() to take output too (a socket with replies
  // waiting), and to stop waiting for input (wants_read false) meanwhile.
  virtual bool wants_write() const { return false; }
  virtual bool wants_read() const { return true; }
  virtual void on_writable(Clock::time_point /*now*/) {}

 private:
  friend class EventLoop;
  std::size_t heap_slot_ = static_cast<std::size_t>(-1);
  Clock::time_point heap_time_{};
  int watched_fd_ = -1;
  std::uint32_t watched_events_ = 0;
  EventLoop* loop_ = nullptr;
};

class EventLoop {
 public:
  // What one turn may take: every callback is bounded well below it.
  static constexpr auto kLongTurn = std::chrono::milliseconds(50);
  // Upper bounds of the turn-time buckets, in seconds.
  static constexpr std::array<double, 7> kTurnBounds = {0.001, 0.005, 0.01, 0.025, 0.05, 0.25, 1.0};
  struct TurnTimes {
    std::array<std::uint64_t, kTurnBounds.size()> within{};  // cumulative, by bound
    std::uint64_t count = 0;
    double sum_seconds = 0;
  };

  // Blocks SIGINT and SIGTERM for this thread and receives them instead.
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // REQUIRES: `p` stays alive until remove(p) or the loop's end.
  void add(Pollable& p);
  void remove(Pollable& p);
  // Takes up p's current descriptor and deadline.
  void refresh(Pollable& p);
  // Removes `p` now and destroys it once the current turn is over, when no
  // one can be in the middle of calling it: for a Pollable that ends in
  // one of its own callbacks (a closed connection, a program that exited).
  void retire(std::unique_ptr<Pollable> p);

  // Takes `signo` as well and calls `handler` for it, on this thread, once
  // in each turn it came in, instead of its default action (SIGHUP would end
  // the process). REQUIRES: `signo` is neither SIGINT nor SIGTERM; no other
  // thread runs yet, so that every thread started later blocks it too.
  void on_signal(int signo, std::function<void()> handler);

  // Calls `work` at the end of every turn, once everyone ready or due in
  // it has been called: what is best done once for all of them (the
  // history's commit).
  void after_each_turn(std::function<void()> work);

  // Calls `report` with the turn's time after a turn longer than kLongTurn.
  void on_long_turn(std::function<void(Clock::duration)> report);
  const TurnTimes& turn_times() const { return turn_times_; }
  // The process was stopped for `d` in this turn (Ctrl-Z): not the turn's time.
  void stopped_for(Clock::duration d) { stopped_in_turn_ += d; }

  // Runs until `done()` holds (checked before every wait) or a stop signal
  // arrived or stop() was called. Returns true when stopped so.
  bool run(const std::function<bool()>& done);
  bool stop_requested() const { return stop_; }
  // Ends run() after the current step, as a stop signal does.
  void stop() { stop_ = true; }

 private:
  void watch(Pollable& p, int fd, std::uint32_t events);
  void heap_set(Pollable& p, std::optional<Clock::time_point> when);
  void heap_remove(Pollable& p);
  void sift_up(std::size_t i);
  void sift_down(std::size_t i);
  void place(std::size_t i, Pollable* p);
  int wait_ms(Clock::time_point now) const;

  int epoll_fd_ = -1;
  int signal_fd_ = -1;
  bool stop_ = false;
  struct SignalHandler {
    int signo;
    std::function<void()> handler;
  };
  sigset_t signal_set() const;  // the stop signals and those taken
  void take_signals();
  std::vector<SignalHandler> signal_handlers_;
  void count_turn(Clock::duration took);
  std::function<void()> after_each_turn_;
  std::function<void(Clock::duration)> on_long_turn_;
  TurnTimes turn_times_;
  Clock::duration stopped_in_turn_{};
  std::vector<Pollable*> heap_;
  std::vector<Pollable*> due_;  // reused each turn
  std::vector<std::unique_ptr<Pollable>> retired_;
};

}  // namespace ryvhost
