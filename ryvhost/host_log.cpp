#include "ryvhost/host_log.h"

#include <ostream>
#include <string>

namespace ryvhost {

void HostLog::unit(const UnitState& unit, std::string_view message) {
  line(unit.name + " (data id " + std::to_string(unit.data_id) + "): " + std::string(message));
}

void HostLog::line(std::string_view message) {
  // One write per line, so that the watchdog's lines never split the host's.
  out_ << "ryvhost: " + std::string(message) + '\n' << std::flush;
}

}  // namespace ryvhost
