#include "ryvhost/system/service_notify.h"

#include <cstdint>
#include <cstdlib>
#include <utility>

#include <systemd/sd-daemon.h>

namespace ryvhost {

namespace {

const char* link_word(const UnitState& unit) {
  if (unit.failed) return "failed";
  switch (unit.link) {
    case UnitState::Link::up:
      return "up";
    case UnitState::Link::down:
      return "link down";
    case UnitState::Link::unknown:
      break;
  }
  return "starting";
}

// A newline would start a field of its own in the message.
void append_one_line(std::string& text, const std::string& part) {
  for (const char c : part) text.push_back(c == '\n' ? ' ' : c);
}

// "2 units: ups-1 up, ups-2 link down (port /dev/ttyUSB1: open: No such
// file or directory)".
std::string status_text(const std::vector<const UnitState*>& units) {
  std::string text = std::to_string(units.size());
  text.append(units.size() == 1 ? " unit:" : " units:");
  const char* separator = " ";
  for (const UnitState* unit : units) {
    text.append(separator);
    append_one_line(text, unit->name);
    text.append(" ").append(link_word(*unit));
    if (!unit->failed && unit->link == UnitState::Link::down && !unit->link_problem.empty()) {
      text.append(" (");
      append_one_line(text, unit->link_problem);
      text.append(")");
    }
    separator = ", ";
  }
  return text;
}

}  // namespace

ServiceNotify::ServiceNotify() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && *socket != '\0';
  std::uint64_t usec = 0;
  // Also checks WATCHDOG_PID, when set, against this process.
  if (enabled_ && sd_watchdog_enabled(0, &usec) > 0 && usec > 0) {
    ping_every_ = std::chrono::microseconds(usec / 2);
    next_ping_ = Clock::now();  // the first ping goes out at once
  }
}

void ServiceNotify::ready(std::vector<const UnitState*> units) {
  units_ = std::move(units);
  if (!enabled_) return;
  status_ = status_text(units_);
  const std::string message = "READY=1\nSTATUS=" + status_;
  sd_notify(0, message.c_str());
}

void ServiceNotify::stopping() {
  if (enabled_) sd_notify(0, "STOPPING=1\nSTATUS=stopping");
  next_ping_.reset();
  units_.clear();  // the units' ends change their states, but the status stays "stopping"
}

void ServiceNotify::on_deadline(Clock::time_point now) {
  if (!ping_every_) return;
  sd_notify(0, "WATCHDOG=1");
  next_ping_ = now + *ping_every_;
}

void ServiceNotify::on_round(const UnitState&, SignalReader&) { send_status(); }

void ServiceNotify::on_changed(const UnitState&) { send_status(); }

void ServiceNotify::send_status() {
  // Before ready() the units are still being set up; READY=1 carries the first.
  if (!enabled_ || units_.empty()) return;
  std::string text = status_text(units_);
  if (text == status_) return;
  status_ = std::move(text);
  const std::string message = "STATUS=" + status_;
  sd_notify(0, message.c_str());
}

}  // namespace ryvhost
