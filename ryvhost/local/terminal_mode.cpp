#include "ryvhost/local/terminal_mode.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>

namespace ryvhost {
namespace {

// Shared with the signal handlers: written while the mode is not taken,
// only read while it is.
int g_fd = -1;
termios g_own{};  // the terminal's mode as it was
std::atomic<bool> g_taken{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read in signal handlers");

// What ends the process without the host's say: Ctrl-\, an abort, a fault.
constexpr int kEndingSignals[] = {SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
struct sigaction g_previous[std::size(kEndingSignals)];
bool g_handlers_set = false;

void put_back() {
  if (!g_taken.exchange(false)) return;
  // A process put in the background may still give the mode back.
  sigset_t ttou, before;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &before);
  while (::tcsetattr(g_fd, TCSANOW, &g_own) != 0 && errno == EINTR) {
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

extern "C" void on_ending_signal(int signo, siginfo_t* info, void*) {
  const int saved_errno = errno;
  put_back();
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    if (kEndingSignals[i] == signo) ::sigaction(signo, &g_previous[i], nullptr);
  errno = saved_errno;
  // To the action there was before: a fault comes again as the handler
  // returns to the instruction that made it; a signal sent is sent again.
  if (info == nullptr || info->si_code <= 0) ::raise(signo);
}

void set_handlers() {
  if (g_handlers_set) return;
  g_handlers_set = true;
  struct sigaction action {};
  action.sa_sigaction = on_ending_signal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    ::sigaction(kEndingSignals[i], nullptr, &g_previous[i]);
    // A signal ignored from the start stays so.
    if (g_previous[i].sa_handler == SIG_IGN && (g_previous[i].sa_flags & SA_SIGINFO) == 0) continue;
    ::sigaction(kEndingSignals[i], &action, nullptr);
  }
}

void unset_handlers() {
  if (!g_handlers_set) return;
  g_handlers_set = false;
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
    ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
}

}  // namespace

TerminalMode::TerminalMode(int fd) : fd_(fd) { take(); }

TerminalMode::~TerminalMode() {
  release();
  unset_handlers();
}

void TerminalMode::take() {
  if (taken_ || ::isatty(fd_) != 1 || ::tcgetpgrp(fd_) != ::getpgrp()) return;
  termios own{};
  if (::tcgetattr(fd_, &own) != 0) return;
  termios keys = own;
  keys.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Ctrl-S would stop the terminal's output, and with it the host at its
  // next draw.
  keys.c_iflag &= ~static_cast<tcflag_t>(IXON);
  keys.c_cc[VMIN] = 0;
  keys.c_cc[VTIME] = 0;
  g_fd = fd_;
  g_own = own;
  // Before the change: a signal in between puts back what was there anyway.
  g_taken = true;
  if (::tcsetattr(fd_, TCSANOW, &keys) != 0) {
    g_taken = false;
    return;
  }
  taken_ = true;
  set_handlers();
}

void TerminalMode::release() {
  if (!taken_) return;
  taken_ = false;
  put_back();
}

void TerminalMode::restore_now() { put_back(); }

}  // namespace ryvhost
