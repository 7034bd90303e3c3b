#include "ryvhost/live_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <utility>

#include "ryvhost/line_output.h"
#include "ryvhost/record_catalog.h"
#include "ryvhost/text_format.h"

namespace ryvhost {
namespace {

constexpr auto kMinRedraw = std::chrono::milliseconds(100);
constexpr auto kTick = std::chrono::seconds(1);
constexpr int kSignalsPerLine = 3;
constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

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

// A signal's cell, 22 columns: name, value and unit, or the device's
// refusal (such as 数据已超时) in the place of value and unit.
constexpr std::size_t kNameColumns = 7, kValueColumns = 9, kUnitColumns = 2;
void append_cell(std::string& line, const SignalInfo& s, const SignalReading& r) {
  line += "  ";
  line += pad_width(s.name, kNameColumns);
  line += ' ';
  if (r.ok) {
    const std::string value = float_text(r.value);
    if (value.size() < kValueColumns) line.append(kValueColumns - value.size(), ' ');
    line += value;
    line += ' ';
    line += pad_width(s.unit, kUnitColumns);
  } else {
    constexpr std::size_t refusal_columns = kValueColumns + 1 + kUnitColumns;
    line += pad_width(fit_width(r.refusal, refusal_columns), refusal_columns);
  }
}

// What stands in for the units that do not fit the terminal's height.
std::string rest_text(const std::string& cut_unit, std::size_t hidden) {
  std::string text = "\xE2\x80\xA6 ";  // …
  if (!cut_unit.empty()) {
    text += "the rest of ";
    text += cut_unit;
    if (hidden > 0) text += " and ";
  }
  if (hidden > 0) {
    text += std::to_string(hidden);
    text += hidden == 1 ? " more unit" : " more units";
  }
  text += " (enlarge the terminal or use --lines)";
  return text;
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

std::vector<std::string> fit_screen(const ScreenText& text, std::size_t rows, std::size_t columns) {
  std::vector<std::string> lines;
  const auto add = [&](std::string_view line) { lines.push_back(fit_width(line, columns)); };
  const auto add_unit = [&](const ScreenText::Unit& unit, std::size_t n) {
    for (std::size_t i = 0; i < n && i < unit.lines.size(); ++i) add(unit.lines[i]);
  };
  const std::size_t units = text.units.size();
  std::size_t unit_lines = 0;
  for (const ScreenText::Unit& u : text.units) unit_lines += u.lines.size();
  if (unit_lines + units + 3 <= rows) {
    add(text.title);
    add("");
    for (const ScreenText::Unit& u : text.units) {
      add_unit(u, u.lines.size());
      add("");
    }
  } else if (unit_lines + 2 <= rows) {
    add(text.title);
    for (const ScreenText::Unit& u : text.units) add_unit(u, u.lines.size());
  } else {
    // The footer first, then the line for the rest, then the title.
    if (rows >= 3) add(text.title);
    const std::size_t room = rows >= 3 ? rows - 3 : 0;
    std::size_t shown = 0, used = 0;
    while (shown < units && used + text.units[shown].lines.size() <= room)
      used += text.units[shown++].lines.size();
    for (std::size_t i = 0; i < shown; ++i) add_unit(text.units[i], text.units[i].lines.size());
    std::string cut_unit;
    if (shown == 0 && units > 0 && room > 0) {
      add_unit(text.units[0], room);
      cut_unit = text.units[0].name;
      shown = 1;
    }
    if (rows >= 2) add(rest_text(cut_unit, units - shown));
  }
  add(text.footer);
  return lines;
}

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

void LiveView::render_unit(const Row& row, std::int64_t wall_now, ScreenText::Unit& out) const {
  const UnitState& u = *row.unit;
  out.name = u.name;
  out.lines.clear();
  std::string line = pad_width(u.name, 16);
  line += ' ';
  line += pad_width(u.device_type, 6);
  line += " data id ";
  line += pad_width(std::to_string(u.data_id), 10);
  line += ' ';
  line += link_text(u);
  if (u.failed) {
    line += "  ";
    line += u.failure;
  } else {
    line += "   rounds ";
    line += std::to_string(u.rounds_completed);
    if (u.last_round_time != 0) {
      line += u.restored ? ", restored record " : ", last ";
      line += age_text(wall_now - u.last_round_time);
    }
    if (u.in_round) {
      line += "   exchange ";
      line += std::to_string(u.exchanges);
      if (u.exchanges_last_round > 0) {
        line += '/';
        line += std::to_string(u.exchanges_last_round);
      }
    }
  }
  out.lines.push_back(std::move(line));
  if (!u.failed && u.link == UnitState::Link::down)
    out.lines.push_back("    " + std::to_string(u.failed_streak) +
                        " failed rounds: " + u.link_problem);
  const RecordCatalog* catalog = catalog_for(u.device_type);
  if (catalog != nullptr && !u.failed && row.signals != nullptr) {
    line.clear();
    int column = 0;
    for (const SignalInfo& s : catalog->signals) {
      append_cell(line, s, row.signals->read(std::string(s.name)));
      if (++column % kSignalsPerLine == 0) out.lines.push_back(std::exchange(line, {}));
    }
    if (!line.empty()) out.lines.push_back(std::move(line));
  }
  const auto active = u.alarms.active();
  if (active.empty()) out.lines.emplace_back("  no active alarms");
  for (const AlarmEvent& a : active) {
    line = "  ALARM ";
    append_alarm(line, a);
    line += " since ";
    line += local_time_text(a.time).substr(11);
    out.lines.push_back(std::move(line));
  }
}

void LiveView::draw(Clock::time_point now) {
  dirty_ = false;
  last_draw_ = now;
  const std::int64_t wall_now = clock_();
  text_.title = "ryvhost  " + local_time_text(wall_now) + "   " + std::to_string(rows_.size()) +
                (rows_.size() == 1 ? " unit" : " units") + "   Ctrl-C ends";
  text_.units.resize(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) render_unit(rows_[i], wall_now, text_.units[i]);
  text_.footer = footer_;
  // Without a size (not a terminal after all), nothing is cut.
  std::size_t rows = kUnlimited, columns = kUnlimited;
  winsize ws{};
  if (::ioctl(tty_fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
    rows = ws.ws_row;
    columns = ws.ws_col;
  }
  const std::vector<std::string> lines = fit_screen(text_, rows, columns);
  // The first screen starts on a clean terminal; the cursor hides meanwhile.
  screen_ = first_draw_ ? "\x1b[?25l\x1b[2J\x1b[H" : "\x1b[H";
  first_draw_ = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // No newline after the last line, which may be the terminal's last: it
    // would scroll. A line as wide as the terminal needs no erasing behind
    // it, and erasing there would take its last character on some terminals.
    if (i > 0) screen_ += "\r\n";
    screen_ += lines[i];
    if (display_width(lines[i]) < columns) screen_ += "\x1b[K";
  }
  // What an earlier, taller screen left below goes.
  cursor_below_ = lines.size() < rows;
  if (cursor_below_) screen_ += "\r\n\x1b[J";
  write_all(tty_fd_, screen_);
}

void LiveView::finish() {
  draw(Clock::now());
  write_all(tty_fd_, cursor_below_ ? "\x1b[?25h" : "\r\n\x1b[?25h");
}

}  // namespace ryvhost
