// What the host knows about the records of a device type, to show them:
// the named signals with their units and record offsets, the status items
// and the round stamp. The device remains the authority on its record;
// this is the host's reading of it for screens and history listings.
// The catalogs themselves come from the device's own tables (the NXR's:
// nxr_unit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "host/record_fields.h"

namespace ryvhost {

using SignalInfo = ryv::SignalField;
using StatusItem = ryv::StatusItem;

struct RecordCatalog {
  std::string_view device_type;
  std::size_t record_size;
  std::span<const SignalInfo> signals;
  std::span<const StatusItem> status;
  std::size_t stamp_offset;  // 7 bytes, least significant first
};

// nullptr when the host cannot read records of this type.
const RecordCatalog* catalog_for(std::string_view device_type);

struct DecodedRecord {
  std::int64_t stamp = 0;      // Unix seconds from the round stamp
  std::vector<float> signals;  // in catalog order
  std::vector<const StatusItem*> status_set;
};
// nullopt when the record is not of the catalog's size.
std::optional<DecodedRecord> decode(const RecordCatalog& catalog,
                                    std::span<const unsigned char> record);

}  // namespace ryvhost
