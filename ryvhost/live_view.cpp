#include "ryvhost/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "ryvhost/line_output.h"
#include "ryvhost/record_catalog.h"
#include "ryvhost/text_format.h"

namespace ryvhost {
namespace {

constexpr auto kMinRedraw = std::chrono::milliseconds(100);
constexpr auto kTick = std::chrono::seconds(1);
constexpr int kSignalsPerLine = 3;

const char* link_text(const UnitState& u) {
  if (u.failed) return "FAILED";
  switch (u.link) {
    case UnitState::Link::up:
      return "link up";
    case UnitState::Link::down:
      return "LINK DOWN";
    case UnitState::Link::unknown:
      break;
  }
  return "link not yet up";
}

std::string age_text(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 120) return std::to_string(seconds) + " s ago";
  if (seconds < 7200) return std::to_string(seconds / 60) + " min ago";
  return std::to_string(seconds / 3600) + " h ago";
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;  // the terminal is gone; nothing sensible to do
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

LiveView::LiveView(int tty_fd, std::string footer, WallClock clock)
    : tty_fd_(tty_fd), footer_(std::move(footer)), clock_(std::move(clock)) {}

void LiveView::touch() {
  if (dirty_) return;
  dirty_ = true;
  if (loop_ != nullptr) loop_->refresh(*this);
}

void LiveView::on_alarm(const UnitState&, const AlarmEvent&) { touch(); }
void LiveView::on_round(const UnitState&, SignalReader&) { touch(); }
void LiveView::on_restored(const UnitState&, SignalReader&) { touch(); }
void LiveView::on_changed(const UnitState&) { touch(); }
void LiveView::on_record(const UnitState&, int, const unsigned char*, std::size_t) { touch(); }

std::optional<Clock::time_point> LiveView::deadline() const {
  return last_draw_ + (dirty_ ? std::chrono::duration_cast<Clock::duration>(kMinRedraw)
                              : std::chrono::duration_cast<Clock::duration>(kTick));
}

void LiveView::on_deadline(Clock::time_point now) { draw(now); }

void LiveView::render_unit(const Row& row, std::int64_t wall_now) {
  const UnitState& u = *row.unit;
  char head[256];
  std::snprintf(head, sizeof head, "%-16s %-6s data id %-10u %s", u.name.c_str(),
                u.device_type.c_str(), u.data_id, link_text(u));
  screen_ += head;
  if (u.failed) {
    screen_ += "  ";
    screen_ += u.failure;
  } else {
    screen_ += "   rounds ";
    screen_ += std::to_string(u.rounds_completed);
    if (u.last_round_time != 0) {
      screen_ += u.restored ? ", restored record " : ", last ";
      screen_ += age_text(wall_now - u.last_round_time);
    }
    if (u.in_round) {
      screen_ += "   exchange ";
      screen_ += std::to_string(u.exchanges);
      if (u.exchanges_last_round > 0) {
        screen_ += '/';
        screen_ += std::to_string(u.exchanges_last_round);
      }
    }
    if (u.link == UnitState::Link::down) {
      screen_ += "\x1b[K\n    ";
      screen_ += std::to_string(u.failed_streak);
      screen_ += " failed rounds: ";
      screen_ += u.link_problem;
    }
  }
  screen_ += "\x1b[K\n";
  const RecordCatalog* catalog = catalog_for(u.device_type);
  if (catalog != nullptr && !u.failed && row.signals != nullptr) {
    int column = 0;
    for (const SignalInfo& s : catalog->signals) {
      const SignalReading r = row.signals->read(std::string(s.name));
      char cell[96];
      if (r.ok)
        std::snprintf(cell, sizeof cell, "  %-7.*s %9s %-2.*s", static_cast<int>(s.name.size()),
                      s.name.data(), float_text(r.value).c_str(), static_cast<int>(s.unit.size()),
                      s.unit.data());
      else
        std::snprintf(cell, sizeof cell, "  %-7.*s %-12s", static_cast<int>(s.name.size()),
                      s.name.data(), r.refusal.c_str());
      screen_ += cell;
      if (++column % kSignalsPerLine == 0) screen_ += "\x1b[K\n";
    }
    if (column % kSignalsPerLine != 0) screen_ += "\x1b[K\n";
  }
  const auto active = u.alarms.active();
  if (active.empty()) {
    screen_ += "  no active alarms\x1b[K\n";
  } else {
    for (const AlarmEvent& a : active) {
      screen_ += "  ALARM ";
      append_alarm(screen_, a);
      screen_ += " since ";
      screen_ += local_time_text(a.time).substr(11);
      screen_ += "\x1b[K\n";
    }
  }
  screen_ += "\x1b[K\n";
}

void LiveView::draw(Clock::time_point now) {
  dirty_ = false;
  last_draw_ = now;
  const std::int64_t wall_now = clock_();
  // The first screen starts on a clean terminal; the cursor hides meanwhile.
  screen_ = first_draw_ ? "\x1b[?25l\x1b[2J\x1b[H" : "\x1b[H";
  first_draw_ = false;
  screen_ += "ryvhost  ";
  screen_ += local_time_text(wall_now);
  screen_ += "   ";
  screen_ += std::to_string(rows_.size());
  screen_ += rows_.size() == 1 ? " unit" : " units";
  screen_ += "   Ctrl-C ends\x1b[K\n\x1b[K\n";
  for (const Row& row : rows_) render_unit(row, wall_now);
  screen_ += footer_;
  screen_ += "\x1b[K\n\x1b[J";
  // Only as much as the terminal shows; the rest would scroll the screen.
  winsize ws{};
  if (::ioctl(tty_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 1) {
    std::size_t lines = 0, cut = 0;
    while (cut < screen_.size() && lines + 1 < ws.ws_row) {
      const std::size_t nl = screen_.find('\n', cut);
      if (nl == std::string::npos) break;
      cut = nl + 1;
      ++lines;
    }
    if (lines + 1 >= ws.ws_row) screen_.resize(cut), screen_ += "\x1b[J";
  }
  write_all(tty_fd_, screen_);
}

void LiveView::finish() {
  draw(Clock::now());
  write_all(tty_fd_, "\x1b[?25h");
}

}  // namespace ryvhost
