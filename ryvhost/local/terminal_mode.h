// The live screen's terminal in the mode that hands over each key as it is
// typed: not canonical (no waiting for Enter), no echo (a key would be
// written over the screen), no flow control (Ctrl-S would stop the
// terminal's output and the host's loop at its next draw), signals kept
// (Ctrl-C still sends SIGINT, Ctrl-Z SIGTSTP), and reads that never wait
// (VMIN and VTIME 0; O_NONBLOCK would be shared with the shell and with the
// screen's own writes, which must not stop half-way).
//
// The terminal's own mode comes back on every way out: release() at the
// run's end and before a stop (Ctrl-Z), the destructor when an error ends
// the run, a handler for the signals that end the process (it puts the mode
// back and lets the signal go on), and restore_now() before an _exit (the
// watchdog's).
//
// Threads: the host thread; restore_now() on any thread or in a signal
// handler. One object at a time: the signal handlers share its state.
#pragma once

namespace ryvhost {

class TerminalMode {
 public:
  // Takes `fd` into the key mode when it is a terminal of which this
  // process is in the foreground; else leaves it as it is.
  explicit TerminalMode(int fd);
  ~TerminalMode();
  TerminalMode(const TerminalMode&) = delete;
  TerminalMode& operator=(const TerminalMode&) = delete;

  // Whether keys are read from the descriptor: the mode is taken.
  bool taken() const { return taken_; }
  // The terminal's own mode back.
  void release();
  // The key mode again (after a stop), if this process is in the
  // terminal's foreground.
  void take();

  // The terminal's own mode back, if the key mode is taken. Async-signal-safe.
  static void restore_now();

 private:
  int fd_;
  bool taken_ = false;
};

}  // namespace ryvhost
