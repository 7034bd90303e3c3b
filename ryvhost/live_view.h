// The screen of `ryvhost run` on a terminal: per unit its link and round
// state, round count and age, the progress of the round in flight, its
// signals with units as the device answers them, and its active alarms.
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
// its height give way to one line saying how many, and the footer always
// stays. Nothing is written past the last column or below the last line, so
// the terminal never wraps or scrolls the screen.
//
// Threads: the host thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ryvhost/event_loop.h"
#include "ryvhost/unit_state.h"

namespace ryvhost {

// The screen's text before it meets a terminal: the title line, each unit's
// lines, the footer.
struct ScreenText {
  struct Unit {
    std::string name;  // for the line that says it was cut
    std::vector<std::string> lines;
  };
  std::string title;
  std::vector<Unit> units;
  std::string footer;
};

// The lines a terminal of `rows` × `columns` shows of `text`, each fitted to
// the width (fit_width). The title, a blank line, each unit followed by a
// blank line, the footer; if that is too tall, without the blank lines; if
// still too tall, the units that fit whole (or the first one's lines, as
// many as fit) and a line for the rest ("… 2 more units (...)"). The footer
// is the last line, always.
std::vector<std::string> fit_screen(const ScreenText& text, std::size_t rows, std::size_t columns);

class LiveView : public UnitObserver, public Pollable {
 public:
  struct Row {
    const UnitState* unit;
    SignalReader* signals;
  };
  using WallClock = std::function<std::int64_t()>;

  // REQUIRES: the rows' objects outlive the view; `tty_fd` stays open.
  LiveView(int tty_fd, std::string footer, WallClock clock);
  void set_rows(std::vector<Row> rows) { rows_ = std::move(rows); }
  void attach(EventLoop& loop) { loop_ = &loop; }
  // What else the run offers, such as where NUT clients may read it.
  void add_to_footer(const std::string& text) { footer_ += "   " + text; }

  void on_alarm(const UnitState& unit, const AlarmEvent& event) override;
  void on_round(const UnitState& unit, SignalReader& signals) override;
  void on_restored(const UnitState& unit, SignalReader& signals) override;
  void on_changed(const UnitState& unit) override;
  void on_record(const UnitState& unit, int publish_id, const unsigned char* bytes,
                 std::size_t n) override;

  int fd() const override { return -1; }
  void on_readable(Clock::time_point /*now*/, bool /*hung_up*/) override {}
  std::optional<Clock::time_point> deadline() const override;
  void on_deadline(Clock::time_point now) override;

  // The terminal has a new size: the screen is drawn again soon, to it.
  void resized() { touch(); }

  // Draws now and leaves the cursor below the screen.
  void finish();

 private:
  void touch();
  void draw(Clock::time_point now);
  void render_unit(const Row& row, std::int64_t wall_now, ScreenText::Unit& out) const;

  int tty_fd_;
  std::string footer_;
  WallClock clock_;
  std::vector<Row> rows_;
  EventLoop* loop_ = nullptr;
  bool dirty_ = true;
  bool first_draw_ = true;
  Clock::time_point last_draw_{};
  bool cursor_below_ = false;  // the last draw left a free line below the screen
  ScreenText text_;            // reused
  std::string screen_;         // reused
};

}  // namespace ryvhost
