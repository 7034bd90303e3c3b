#include "ryvhost/local/live_screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <string_view>
#include <utility>

#include "ryvhost/base/text_format.h"
#include "ryvhost/model/alarm_words.h"
#include "ryvhost/model/decoded_record.h"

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

constexpr const char* kStandingWords[] = {"failed",      "link down",  "low battery", "on battery",
                                          "with alarms", "not yet up", "up"};
static_assert(std::size(kStandingWords) == static_cast<std::size_t>(UnitStanding::up) + 1);

bool is_problem(UnitStanding standing) { return standing < UnitStanding::not_yet_up; }

UnitStanding standing_of(const UnitState& u) {
  if (u.failed) return UnitStanding::failed;
  if (u.link == UnitState::Link::down) return UnitStanding::link_down;
  // What the alarms say of the power, only while they are the device's news.
  if (u.link == UnitState::Link::up) switch (power_state(u)) {
      case PowerState::low_battery:
        return UnitStanding::low_battery;
      case PowerState::on_battery:
        return UnitStanding::on_battery;
      case PowerState::on_line:
      case PowerState::forced_shutdown:  // the NUT server's order, never the unit's own
        break;
    }
  if (u.alarms.active_count() > 0) return UnitStanding::alarmed;
  if (u.link == UnitState::Link::unknown) return UnitStanding::not_yet_up;
  return UnitStanding::up;
}

// "on line", or in capitals when the unit runs on its battery.
std::string power_text(const UnitState& u) {
  const PowerState power = power_state(u);
  std::string text = power_state_word(power);
  if (power != PowerState::on_line)
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// What stands in for the units that do not fit the terminal's height.
std::string rest_text(const std::string& cut_unit,
                      const std::vector<const ScreenText::Unit*>& hidden) {
  std::string text = "\xE2\x80\xA6 ";  // …
  if (!cut_unit.empty()) {
    text += "the rest of ";
    text += cut_unit;
    if (!hidden.empty()) text += " and ";
  }
  if (!hidden.empty()) {
    text += std::to_string(hidden.size());
    text += hidden.size() == 1 ? " more unit" : " more units";
    std::size_t counts[std::size(kStandingWords)] = {};
    for (const ScreenText::Unit* u : hidden) ++counts[static_cast<std::size_t>(u->standing)];
    const char* separator = ": ";
    for (std::size_t i = 0; i < std::size(counts); ++i) {
      if (counts[i] == 0) continue;
      text += separator;
      text += std::to_string(counts[i]);
      text += ' ';
      text += kStandingWords[i];
      separator = ", ";
    }
  }
  text += " (enlarge the terminal or use --lines)";
  return text;
}

// The footer's items that fit whole, the important ones first; only the
// first is cut, when not even it fits.
std::string footer_text(const std::vector<ScreenText::FooterItem>& items, std::size_t columns) {
  constexpr std::string_view kGap = "   ";
  std::vector<const ScreenText::FooterItem*> order;
  for (const ScreenText::FooterItem& item : items)
    if (!item.text.empty()) order.push_back(&item);
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->importance < b->importance; });
  std::string line;
  std::size_t used = 0;
  for (const ScreenText::FooterItem* item : order) {
    const std::size_t width = display_width(item->text) + (line.empty() ? 0 : kGap.size());
    if (width > columns - used) continue;
    if (!line.empty()) line += kGap;
    line += item->text;
    used += width;
  }
  if (line.empty() && !order.empty()) return fit_width(order.front()->text, columns);
  return line;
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
  std::vector<const ScreenText::Unit*> units;
  for (const ScreenText::Unit& u : text.units)
    if (is_problem(u.standing)) units.push_back(&u);
  for (const ScreenText::Unit& u : text.units)
    if (!is_problem(u.standing)) units.push_back(&u);
  std::size_t unit_lines = 0;
  for (const ScreenText::Unit* u : units) unit_lines += u->lines.size();
  const std::size_t messages =
      std::min(text.messages.size(), rows >= 2 ? (rows - 2) / 3 : std::size_t{0});
  if (unit_lines + units.size() + 3 + messages <= rows) {
    add(text.title);
    add("");
    for (const ScreenText::Unit* u : units) {
      add_unit(*u, u->lines.size());
      add("");
    }
  } else if (unit_lines + 2 + messages <= rows) {
    add(text.title);
    for (const ScreenText::Unit* u : units) add_unit(*u, u->lines.size());
  } else {
    // The footer first, then the line for the rest, then the title.
    if (rows >= 3) add(text.title);
    const std::size_t room = rows >= 3 ? rows - 3 - messages : 0;
    std::size_t shown = 0, used = 0;
    while (shown < units.size() && used + units[shown]->lines.size() <= room)
      used += units[shown++]->lines.size();
    for (std::size_t i = 0; i < shown; ++i) add_unit(*units[i], units[i]->lines.size());
    std::string cut_unit;
    if (shown == 0 && !units.empty() && room > 0) {
      add_unit(*units[0], room);
      cut_unit = units[0]->name;
      shown = 1;
    }
    if (rows >= 2) add(rest_text(cut_unit, {units.begin() + shown, units.end()}));
  }
  for (std::size_t i = text.messages.size() - messages; i < text.messages.size(); ++i)
    add(text.messages[i]);
  add(footer_text(text.footer, columns));
  return lines;
}

std::string MessageArea::take(Priority priority, std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back({priority, std::string(line), false});
  if (lines_.size() > kLines) {
    // The newest always shows. Priorities count up as they grow less
    // urgent, and the first of equals is the oldest.
    const auto least_urgent =
        std::max_element(lines_.begin(), std::prev(lines_.end()),
                         [](const Line& a, const Line& b) { return a.priority < b.priority; });
    lines_.erase(least_urgent);
  }
  if (drawn_ && Clock::now() - *drawn_ < kHeld) return {};
  return unshown_locked();
}

void MessageArea::drawn(Clock::time_point now, std::vector<std::string>& out) {
  const std::lock_guard<std::mutex> lock(mutex_);
  out.clear();
  for (Line& line : lines_) {
    out.emplace_back(line.text.substr(0, line.text.find_last_not_of('\n') + 1));
    line.shown = true;
  }
  drawn_ = now;
}

std::string MessageArea::unshown() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return unshown_locked();
}

std::string MessageArea::unshown_locked() {
  std::string text;
  for (Line& line : lines_)
    if (!line.shown) {
      text += line.text;
      line.shown = true;
    }
  return text;
}

LiveScreen::LiveScreen(int tty_fd, std::vector<FooterItem> footer, WallClock clock)
    : tty_fd_(tty_fd), footer_(std::move(footer)), clock_(std::move(clock)), mode_(tty_fd) {}

void LiveScreen::touch() {
  if (dirty_) return;
  dirty_ = true;
  if (loop_ != nullptr) loop_->refresh(*this);
}

void LiveScreen::on_alarm(const UnitState&, const AlarmEvent&) { touch(); }
void LiveScreen::on_round(const UnitState&, SignalReader&) { touch(); }
void LiveScreen::on_restored(const UnitState&, SignalReader&) { touch(); }
void LiveScreen::on_changed(const UnitState&) { touch(); }
void LiveScreen::on_record(const UnitState&, int, const unsigned char*, std::size_t) { touch(); }

std::optional<Clock::time_point> LiveScreen::deadline() const {
  return last_draw_ + (dirty_ ? std::chrono::duration_cast<Clock::duration>(kMinRedraw)
                              : std::chrono::duration_cast<Clock::duration>(kTick));
}

void LiveScreen::on_deadline(Clock::time_point now) { draw(now); }

void LiveScreen::on_readable(Clock::time_point, bool hung_up) {
  char keys[64];
  const ssize_t n = hung_up ? -1 : ::read(tty_fd_, keys, sizeof keys);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {
    // Readable and nothing there: the terminal hung up. No more keys.
    mode_.release();
    touch();
    return;
  }
  for (ssize_t i = 0; i < n; ++i)
    if (keys[i] == 'q' || keys[i] == 'Q') {
      quit_ = true;
      if (loop_ != nullptr) loop_->stop();
    }
}

void LiveScreen::render_unit(const Row& row, std::int64_t wall_now, ScreenText::Unit& out) const {
  const UnitState& u = *row.unit;
  out.name = u.name;
  out.standing = standing_of(u);
  out.lines.clear();
  std::string line = pad_width(u.name, 16);
  line += ' ';
  line += pad_width(u.device_type, 6);
  line += " data id ";
  line += pad_width(std::to_string(u.data_id), 10);
  line += ' ';
  line += link_text(u);
  if (!u.failed && u.link == UnitState::Link::up) {
    line += ", ";
    line += power_text(u);
  }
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
    line += alarm_codes(a);
    line += ": ";
    const std::string name = alarm_name(u.device_type, a);
    line += name;
    line += " (";
    if (a.first_text != name) {  // the host's own alarm says it once
      line += a.first_text;
      line += " / ";
    }
    line += a.second_text;
    line += ") since ";
    line += local_time_text(a.time).substr(11);
    out.lines.push_back(std::move(line));
  }
}

void LiveScreen::draw(Clock::time_point now) {
  dirty_ = false;
  last_draw_ = now;
  const std::int64_t wall_now = clock_();
  text_.title = "ryvhost  " + local_time_text(wall_now) + "   " + std::to_string(rows_.size()) +
                (rows_.size() == 1 ? " unit" : " units") +
                (mode_.taken() ? "   q or Ctrl-C ends" : "   Ctrl-C ends");
  text_.units.resize(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) render_unit(rows_[i], wall_now, text_.units[i]);
  text_.footer = footer_;
  messages_.drawn(now, text_.messages);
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

void LiveScreen::leave_screen() {
  write_all(tty_fd_, cursor_below_ ? "\x1b[?25h" : "\r\n\x1b[?25h");
}

void LiveScreen::pause() {
  mode_.release();
  leave_screen();
  if (loop_ != nullptr) loop_->refresh(*this);
}

void LiveScreen::resume() {
  mode_.take();
  first_draw_ = true;  // whatever ran meanwhile wrote on the terminal
  dirty_ = true;
  if (loop_ != nullptr) loop_->refresh(*this);
}

void LiveScreen::finish() {
  draw(Clock::now());
  mode_.release();
  leave_screen();
}

void LiveScreen::abandon() {
  TerminalMode::restore_now();
  write_all(tty_fd_, "\r\n\x1b[?25h" + messages_.unshown());
}

}  // namespace ryvhost
