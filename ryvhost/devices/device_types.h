// The device types the host knows, and the one place that knows them: for
// each, the catalog of its record (to show and list records) and the NUT
// variables of its UPS. The rest of the host works with any device type
// through these tables; the NXR's own come from nxr_unit, the only files
// that know the NXR.
//
// Threads: any for the tables, which are constant; the simulated line
// the host thread only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

#include "host/record_fields.h"
#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"

namespace ryvhost {

// What the host knows about the records of a device type, to show them:
// the named signals with their units and record offsets, the status items
// and the round stamp. The device remains the authority on its record;
// this is the host's reading of it for screens and history listings.
using SignalInfo = ryv::SignalField;
using StatusItem = ryv::StatusItem;

struct RecordCatalog {
  std::string_view device_type;
  std::size_t record_size;
  std::span<const SignalInfo> signals;
  std::span<const StatusItem> status;
  std::size_t stamp_offset;  // 7 bytes, least significant first
};

// One NUT variable of a device type: a fixed text, or a signal of the
// device by its query name.
struct NutVariableRow {
  std::string_view name;
  enum class Source { text, signal } source;
  std::string_view value;  // the text, or the signal's name
  std::string_view description;
};

struct NutMapping {
  std::string_view device_type;
  std::span<const NutVariableRow> variables;
  // Status items that make ups.status say "OB" (on battery) and "LB"
  // (battery low).
  std::string_view on_battery_key;
  std::string_view low_battery_key;
};

// nullptr for a device type the host has no table of.
const RecordCatalog* catalog_for(std::string_view device_type);
const NutMapping* nut_mapping_for(std::string_view device_type);

// The line of a unit with a "simulator" member: the simulated UPS (the
// NXR's, the one simulator there is) on a pseudo-terminal or a loopback
// port, the unit's port pointed at it. Throws ConfigError for a bad
// "simulator" member, std::system_error when no pseudo-terminal is to be
// had. REQUIRES: unit.simulator is set; `log` outlives the line.
std::unique_ptr<Pollable> open_simulated_line(UnitConfig& unit,
                                              const std::filesystem::path& base_dir, HostLog& log);

}  // namespace ryvhost
