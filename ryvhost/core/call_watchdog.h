// Watches the host thread's calls into devices from a thread of its own.
//
// A device call that blocks (a rule file that is a FIFO, a hung network
// file system) holds the host thread, and with it the loop that would read
// a stop signal. A call that runs past the limit is reported once with the
// unit and the operation, and for as long as it keeps running this thread
// takes SIGTERM and SIGINT itself: one ends the host at once, with _exit,
// after `before_exit` has made sure no history transaction is half
// written (committed rounds are all on disk). A signal that arrives as the
// call returns is raised again for the loop. A call that returns after
// being reported says so.
//
// REQUIRES: SIGTERM and SIGINT are blocked in every thread (EventLoop does
// it) before the watchdog is made, so that its thread inherits the mask.
//
// Threads: begin() and end() (through Scope) on the host thread; the
// watchdog's own thread; the two share a mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "ryvhost/base/host_log.h"
#include "ryvhost/model/unit_state.h"

namespace ryvhost {

class CallWatchdog {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // REQUIRES: `log` outlives the watchdog; `before_exit` may be called on
  // the watchdog's thread.
  CallWatchdog(HostLog& log, std::chrono::seconds limit, std::function<void()> before_exit);
  ~CallWatchdog();
  CallWatchdog(const CallWatchdog&) = delete;
  CallWatchdog& operator=(const CallWatchdog&) = delete;

  // One call into `unit`'s device; `operation` is a string literal.
  // `watchdog` may be null: nothing is watched.
  class Scope {
   public:
    Scope(CallWatchdog* watchdog, const UnitState& unit, const char* operation)
        : watchdog_(watchdog) {
      if (watchdog_ != nullptr) watchdog_->begin(unit, operation);
    }
    ~Scope() {
      if (watchdog_ != nullptr) watchdog_->end();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CallWatchdog* watchdog_;
  };

 private:
  void begin(const UnitState& unit, const char* operation);
  void end();
  void watch();
  std::string call_text() const;
  SteadyClock::duration idle_look() const;  // REQUIRES: mutex_ held
  [[noreturn]] void stop_now(int signal, const std::string& call);

  HostLog& log_;
  const SteadyClock::duration limit_;
  std::function<void()> before_exit_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool in_call_ = false;
  std::uint64_t call_ = 0;      // counts calls, so that a new one is told apart
  std::uint64_t reported_ = 0;  // the call last reported as stuck
  const UnitState* unit_ = nullptr;
  const char* operation_ = "";
  SteadyClock::time_point started_{};
  std::thread thread_;  // last: starts once everything above is set
};

}  // namespace ryvhost
