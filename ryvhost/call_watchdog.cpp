#include "ryvhost/call_watchdog.h"

#include <signal.h>
#include <unistd.h>

#include <string>

namespace ryvhost {
namespace {

// How often the watchdog looks at the call in flight, and how long it waits
// for a stop signal at a time while a call is stuck.
constexpr auto kLook = std::chrono::milliseconds(250);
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
  if (!returned.empty()) log_.line(returned);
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
    if (!in_call_ || SteadyClock::now() - started_ < limit_) {
      wake_.wait_for(lock, kLook);
      continue;
    }
    const std::uint64_t call = call_;
    if (reported_ != call) {
      reported_ = call;
      log_.line(call_text() + " has not returned after " + seconds_text(limit_) +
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
  log_.line(call + " had not returned; stopped by " + signal_name(signal) +
            ", the history holding every round stored before");
  if (before_exit_) before_exit_();
  ::_exit(1);
}

}  // namespace ryvhost
