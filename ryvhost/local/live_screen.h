// The screen of `ryvhost run` on a terminal: per unit its link, power and
// round state, round count and age, the progress of the round in flight,
// its signals with units as the device answers them, and its active alarms
// with their English names; the host's latest log lines; where the run
// can be reached and what it writes.
//
// It redraws when something changed or the terminal was resized (at most ten
// times a second) and once a second for the ages, as a deadline of the host
// loop; it never draws inside a device call. Output goes to its own
// descriptor (the terminal), since standard output carries the devices'
// diagnostic lines to a log file while the screen is up.
//
// The screen fits the terminal's size as it is at each draw: columns are
// counted by display width (Chinese text takes two a character), a line
// wider than the terminal ends in "…" where it is cut, units that do not fit
// its height give way to one line saying how many and in which state, and
// the footer always stays. Units with a problem come first, so that the
// ones that give way are those that need no one. Nothing is written past
// the last column or below the last line, so the terminal never wraps or
// scrolls the screen; the host's lines go there only while the screen
// cannot show them (MessageArea).
//
// Keys come from the same descriptor, read by the view as a Pollable of the
// loop while the terminal is in key mode (terminal_mode.h): q ends the run
// as SIGTERM does.
//
// Threads: the host thread, apart from messages() (the host log hands its
// lines over from any thread) and abandon().
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/local/terminal_mode.h"
#include "ryvhost/model/unit_state.h"

namespace ryvhost {

// What a unit's state comes to, the most urgent that holds first: the
// first five are problems. The line for the units that do not fit counts
// them by these, in this order.
enum class UnitStanding { failed, link_down, low_battery, on_battery, alarmed, not_yet_up, up };

// The screen's text before it meets a terminal: the title line, each unit's
// lines, the host's latest lines, the footer.
struct ScreenText {
  struct Unit {
    std::string name;  // for the line that says it was cut
    std::vector<std::string> lines;
    UnitStanding standing = UnitStanding::up;
  };
  // What gives way first when the footer is too wide: paths, then hints.
  enum class Importance { address, hint, path };
  struct FooterItem {
    std::string text;
    Importance importance = Importance::path;
  };
  std::string title;
  std::vector<Unit> units;            // in configuration order
  std::vector<FooterItem> footer;     // shown by importance, then in this order
  std::vector<std::string> messages;  // oldest first
};

// The lines a terminal of `rows` × `columns` shows of `text`, each fitted to
// the width (fit_width). The title, a blank line, each unit followed by a
// blank line, the messages, the footer; if that is too tall, without the
// blank lines; if still too tall, the units that fit whole (or the first
// one's lines, as many as fit) and a line for the rest ("… 2 more units:
// 1 link down, 1 up (...)"). Units with a problem come first, the others
// after them, each in configuration order. The messages take at most a
// third of the lines between title and footer, the newest last. The footer
// is the last line, always: its items that fit whole, addresses before
// hints before paths (only the first is cut, when nothing else fits).
std::vector<std::string> fit_screen(const ScreenText& text, std::size_t rows, std::size_t columns);

// The host's latest lines, as many as the screen shows at most, handed over
// by whichever thread logs. When a line comes to a full area, the oldest of
// the least urgent of those before it goes: a burst of notices at start
// does not push out the warning that a link is down.
//
// Until the screen is first drawn, and whenever it has not been drawn for
// kHeld (the host thread is held in a device call), a line goes to the
// terminal too, with those before it that the screen has not shown: there
// is no screen yet to draw over it, or none that shows it soon.
class MessageArea final : public HostLineSink {
 public:
  static constexpr std::size_t kLines = 3;
  static constexpr auto kHeld = std::chrono::seconds(3);

  std::string take(Priority priority, std::string_view line) override;
  // The latest lines, oldest first, without their newlines, for a screen
  // drawn at `now`.
  void drawn(Clock::time_point now, std::vector<std::string>& out);
  // The lines neither drawn nor written yet, as the log writes them; they
  // count as written from now on.
  std::string unshown();

 private:
  std::string unshown_locked();

  struct Line {
    Priority priority;
    std::string text;  // with its newline
    bool shown;        // drawn or written
  };

  std::mutex mutex_;
  std::deque<Line> lines_;  // oldest first
  std::optional<Clock::time_point> drawn_;
};

class LiveScreen : public UnitObserver, public Pollable {
 public:
  struct Row {
    const UnitState* unit;
    SignalReader* signals;
  };
  using WallClock = std::function<std::int64_t()>;
  using FooterItem = ScreenText::FooterItem;
  using Importance = ScreenText::Importance;

  // Takes the terminal into key mode, where it can. REQUIRES: the rows'
  // objects outlive the view; `tty_fd` stays open.
  LiveScreen(int tty_fd, std::vector<FooterItem> footer, WallClock clock);
  void set_rows(std::vector<Row> rows) { rows_ = std::move(rows); }
  void attach(EventLoop& loop) { loop_ = &loop; }
  // What else the run offers, such as where NUT clients may read it.
  void add_to_footer(FooterItem item) { footer_.push_back(std::move(item)); }
  // Where the host's lines go while the screen shows them.
  HostLineSink& messages() { return messages_; }
  // Whether q ended the run.
  bool quit() const { return quit_; }

  void on_alarm(const UnitState& unit, const AlarmEvent& event) override;
  void on_round(const UnitState& unit, SignalReader& signals) override;
  void on_restored(const UnitState& unit, SignalReader& signals) override;
  void on_changed(const UnitState& unit) override;
  void on_record(const UnitState& unit, int publish_id, const unsigned char* bytes,
                 std::size_t n) override;

  // The keys, while the terminal is in key mode.
  int fd() const override { return mode_.taken() ? tty_fd_ : -1; }
  void on_readable(Clock::time_point now, bool hung_up) override;
  std::optional<Clock::time_point> deadline() const override;
  void on_deadline(Clock::time_point now) override;

  // The terminal has a new size: the screen is drawn again soon, to it.
  void resized() { touch(); }
  // Before the host stops (Ctrl-Z): the terminal as it was, the cursor
  // below the screen.
  void pause();
  // The host goes on: key mode again, the screen drawn anew.
  void resume();

  // Draws now, leaves the cursor below the screen and the terminal in its
  // own mode.
  void finish();
  // For an end by _exit while the host thread is held in a device call:
  // the terminal's own mode back and, below the screen, the host's lines
  // it has not shown. Any thread.
  void abandon();

 private:
  void touch();
  void draw(Clock::time_point now);
  void render_unit(const Row& row, std::int64_t wall_now, ScreenText::Unit& out) const;
  void leave_screen();

  int tty_fd_;
  std::vector<FooterItem> footer_;
  WallClock clock_;
  TerminalMode mode_;
  MessageArea messages_;
  std::vector<Row> rows_;
  EventLoop* loop_ = nullptr;
  bool dirty_ = true;
  bool first_draw_ = true;
  bool quit_ = false;
  Clock::time_point last_draw_{};
  bool cursor_below_ = false;  // the last draw left a free line below the screen
  ScreenText text_;            // reused
  std::string screen_;         // reused
};

}  // namespace ryvhost
