#include "ryvhost/host_log.h"

#include <ostream>
#include <string>

namespace ryvhost {

void HostLog::unit(const UnitState& unit, std::string_view message) {
  this->unit(unit.name, unit.data_id, message);
}

void HostLog::unit(std::string_view name, std::uint32_t data_id, std::string_view message) {
  line(std::string(name) + " (data id " + std::to_string(data_id) + "): " + std::string(message));
}

void HostLog::line(std::string_view message) {
  // One write per line, so that the watchdog's lines never split the host's.
  out_ << "ryvhost: " + std::string(message) + '\n' << std::flush;
}

}  // namespace ryvhost
