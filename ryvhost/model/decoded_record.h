// A record read by its device type's catalog (device_types): the round
// stamp, the signals and the status items set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ryvhost/devices/device_types.h"

namespace ryvhost {

struct DecodedRecord {
  std::int64_t stamp = 0;      // Unix seconds from the round stamp
  std::vector<float> signals;  // in catalog order
  std::vector<const StatusItem*> status_set;
};
// nullopt when the record is not of the catalog's size.
std::optional<DecodedRecord> decode(const RecordCatalog& catalog,
                                    std::span<const unsigned char> record);

}  // namespace ryvhost
