// A data device record of no particular unit, for the tests and fuzz targets
// of the data device template: the two fields every record has (the data id
// first, the round stamp last) around a small payload. Packed, as every
// device record is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ryv::testing {

#pragma pack(push, 1)
struct NeutralRecord {
  std::uint8_t record_data_id[4];
  std::uint8_t payload[8];
  std::uint8_t round_stamp[7];
};
#pragma pack(pop)
static_assert(sizeof(NeutralRecord) == 19);
static_assert(offsetof(NeutralRecord, payload) == 4);
static_assert(offsetof(NeutralRecord, round_stamp) == 12);

}  // namespace ryv::testing
