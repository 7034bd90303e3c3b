// Everything the host knows of the NXR unit itself, kept to this pair (the
// layer table lets only the devices wing include nxr/ and sim/, and
// device_types is the only file that names it); the rest of ryvhost/ works
// with any device type the plug-ins bring.
//
//  - The catalog of its record: size, signals, status items and round
//    stamp, read from the device's own tables, for screens and history
//    listings (device_types looks it up by device type).
//  - The NUT variables of its UPS (for nut_upses): its signals under NUT's
//    standard names, and the status items that mean "on battery" and
//    "battery low".
//  - The simulator it embeds: a simulated NXR UPS serving a
//    pseudo-terminal (or a TCP port), driven by the host's own loop, as the
//    line of a unit whose configuration has a "simulator" member. The
//    unit's port is pointed at it.
//
// "simulator" members, all optional:
//   "scenario"       the scenario itself (the simulator's JSON form), or
//                    the name of a built-in one (nxr_sim::builtin_scenarios(),
//                    such as "distinct")                             ["usual"]
//   "scenario_file"  a scenario file, relative to the configuration, in
//                    the place of "scenario"
//   "pace"           send no faster than "baud" allows              [true]
//   "baud"           the simulated line's speed  [the unit's transport baud, 9600]
//   "fault_rate"     chance of a fault on an answer, 0 to 1          [0]
//   "seed"           of the fault draws                              [1]
//   "line"           "pty", or "tcp": a raw TCP port of the loopback
//                    address (one connection at a time), as a serial
//                    device server's, the unit's port tcp://127.0.0.1:PORT ["pty"]
//
// Threads: the host thread only.
#pragma once

#include <filesystem>
#include <memory>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/devices/device_types.h"

namespace ryvhost {

const RecordCatalog& nxr_record_catalog();
const NutMapping& nxr_nut_mapping();

// Sets up the simulator and the pseudo-terminal of `unit` and points its
// transport port at it; the line stops (logged once) when the simulator
// fails. Throws ConfigError naming the member's path for a bad "simulator"
// member ("units[0].simulator.baud: ..."), std::system_error when no
// pseudo-terminal is to be had.
// REQUIRES: unit.simulator is set; `log` outlives the line.
std::unique_ptr<Pollable> open_simulated_nxr_line(UnitConfig& unit,
                                                  const std::filesystem::path& base_dir,
                                                  HostLog& log);

}  // namespace ryvhost
