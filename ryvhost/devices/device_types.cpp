// The table of device types: each type's catalog and NUT variables, and
// the simulator.
#include "ryvhost/devices/device_types.h"

#include "ryvhost/devices/nxr_unit.h"

namespace ryvhost {

const RecordCatalog* catalog_for(std::string_view device_type) {
  for (const RecordCatalog* c : {&nxr_record_catalog()})
    if (c->device_type == device_type) return c;
  return nullptr;
}

const NutMapping* nut_mapping_for(std::string_view device_type) {
  for (const NutMapping* m : {&nxr_nut_mapping()})
    if (m->device_type == device_type) return m;
  return nullptr;
}

std::unique_ptr<Pollable> open_simulated_line(UnitConfig& unit,
                                              const std::filesystem::path& base_dir, HostLog& log) {
  return open_simulated_nxr_line(unit, base_dir, log);
}

}  // namespace ryvhost
