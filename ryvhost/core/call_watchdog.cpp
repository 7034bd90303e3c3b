#include "ryvhost/core/call_watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace ryvhost {
namespace {

// How long the watchdog waits for a stop signal at a time while a call is
// stuck.
constexpr long kSignalWaitNs = 100'000'000;

const char* signal_name(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

CallWatchdog::CallWatchdog(HostLog& log, std::chrono::seconds limit,
                           std::function<void()> before_exit)
    : log_(log),
      limit_(limit),
      before_exit_(std::move(before_exit)),
      thread_([this] { watch(); }) {}

CallWatchdog::~CallWatchdog() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void CallWatchdog::begin(const UnitState& unit, const char* operation) {
  const std::lock_guard<std::mutex> lock(mutex_);
  in_call_ = true;
  ++call_;
  unit_ = &unit;
  operation_ = operation;
  started_ = SteadyClock::now();
}

void CallWatchdog::end() {
  std::string returned;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    in_call_ = false;
    if (reported_ == call_)
      returned = call_text() + " returned after " + seconds_text(SteadyClock::now() - started_);
  }
  if (!returned.empty()) log_.line(Priority::notice, returned);
}

CallWatchdog::SteadyClock::duration CallWatchdog::idle_look() const {
  return std::max<SteadyClock::duration>(limit_ / 4, std::chrono::milliseconds(250));
}

std::string CallWatchdog::call_text() const {
  return unit_->name + " (data id " + std::to_string(unit_->data_id) + "): " + operation_;
}

void CallWatchdog::watch() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (!in_call_ || now - started_ < limit_) {
      // Asleep until the call in flight would be past the limit; between
      // calls, a quarter of the limit, so that a call begun meanwhile is
      // looked at in time. The host thread never has to wake this one: a
      // wake-up per device call would cost more than the watching.
      wake_.wait_until(lock, in_call_ ? started_ + limit_ : now + idle_look());
      continue;
    }
    const std::uint64_t call = call_;
    if (reported_ != call) {
      reported_ = call;
      log_.line(Priority::warning, call_text() + " has not returned after " + seconds_text(limit_) +
                                       "; SIGTERM or SIGINT ends the host now");
    }
    lock.unlock();
    const timespec wait{0, kSignalWaitNs};
    const int signal = ::sigtimedwait(&stop, nullptr, &wait);
    lock.lock();
    if (signal <= 0) continue;
    if (in_call_ && call_ == call) {
      const std::string text = call_text();
      lock.unlock();
      stop_now(signal, text);
    }
    ::kill(::getpid(), signal);  // the call has returned: the loop stops the host as usual
  }
}

void CallWatchdog::stop_now(int signal, const std::string& call) {
  log_.line(Priority::error, call + " had not returned; stopped by " + signal_name(signal) +
                                 ", the history holding every round stored before");
  if (before_exit_) before_exit_();
  ::_exit(1);
}

}  // namespace ryvhost
