// The host's lines on standard error: "ryvhost: <unit> (data id N): ...".
// A control character in a message is written as a visible escape
// (visible_text), so that each message is one line.
//
// Each line has a priority, the syslog levels from error to debug; lines
// less urgent than the chosen level are dropped. When standard error is the journal
// (see is_journal_stream) each line starts with its priority as "<4>",
// which the journal records as the line's priority; otherwise lines go out
// as they are.
//
// While the live screen shows the host's lines itself (its message area,
// when standard error is the screen's terminal), they go to it instead, and
// to the descriptor only what it gives back.
//
// Threads: the host thread, the watchdog's (call_watchdog.h) and the
// history checkpointer's (history_checkpointer.h); each line is one write,
// or one hand-over to the screen, under a mutex, so that they never split
// each other's lines.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ryvhost {

// Syslog's numbers: lower is more urgent.
enum class Priority { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// "error", "warning", "notice", "info" or "debug"; none for another word.
std::optional<Priority> priority_named(std::string_view name);

// Whether `fd` is the stream that `journal_stream` (the value of
// JOURNAL_STREAM, "<device>:<inode>" in decimal; null when unset) names:
// the service manager connected it to the journal, and it was not
// redirected since.
bool is_journal_stream(int fd, const char* journal_stream);

struct LogSettings {
  Priority level = Priority::info;  // the least urgent priority written
  bool journal = false;             // lines carry their priority prefix
};

// Takes the host's lines in the place of its descriptor. take() runs on
// whichever thread logs, one call at a time.
class HostLineSink {
 public:
  virtual ~HostLineSink() = default;
  // `line` as it would have been written, newline included, and its
  // priority. Returns what is to be written to the descriptor after all:
  // nothing while the sink shows the lines itself.
  virtual std::string take(Priority priority, std::string_view line) = 0;
};

class HostLog {
 public:
  explicit HostLog(std::ostream& out, LogSettings settings = {});
  // Writes to the descriptor, which stays open while the log lives.
  HostLog(int fd, LogSettings settings);

  // A unit's line: anything with the unit's `name` and `data_id` (its
  // state), so that the log needs no knowledge of what a unit holds.
  template <class Unit>
  void unit(Priority priority, const Unit& unit, std::string_view message) {
    this->unit(priority, unit.name, unit.data_id, message);
  }
  void unit(Priority priority, std::string_view name, std::uint32_t data_id,
            std::string_view message);
  void line(Priority priority, std::string_view message);

  // Lines go to `sink` from now on; null: to the descriptor again. Once
  // this returns, the sink before is called no more. REQUIRES: `sink`
  // stays alive until it is replaced.
  void divert(HostLineSink* sink);

 private:
  std::function<void(std::string_view)> write_;  // one whole line
  LogSettings settings_;
  std::mutex mutex_;
  HostLineSink* sink_ = nullptr;  // guarded by mutex_
};

}  // namespace ryvhost
