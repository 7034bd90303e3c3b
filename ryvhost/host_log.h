// The host's lines on standard error: "ryvhost: <unit> (data id N): ...".
//
// Threads: the host thread and the watchdog's (call_watchdog.h); each line
// is one write, so that the two never split each other's lines.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "ryvhost/unit_state.h"

namespace ryvhost {

class HostLog {
 public:
  explicit HostLog(std::ostream& out) : out_(out) {}
  void unit(const UnitState& unit, std::string_view message);
  // The same line, for someone who kept the unit's name and data id only.
  void unit(std::string_view name, std::uint32_t data_id, std::string_view message);
  void line(std::string_view message);

 private:
  std::ostream& out_;
};

}  // namespace ryvhost
