// The raw record of one NXR UPS: 1641 packed bytes, little-endian.
//
// It leaves the driver byte for byte (published, saved as history, restored
// from a cache), so every offset below is a byte format and is pinned by a
// static_assert. Every field is a byte array: multi-byte values are read and
// written through line/le_bytes.h, never through a cast pointer.
//
//   0..3       record_data_id  the device's data id, uint32
//   4..54      block41         answer to 0x41: the float signals
//   55..81     block43         answer to 0x43 (25, 27 or 29 bytes from 55)
//   82..181    block44         answer to 0x44: one-byte status items
//   182..819   table_e1        answers to 0xE1, entry i at 182 + 58 i
//   820..1633  table_e2        answers to 0xE2, entry i at 820 + 74 i
//   1634..1640 round_stamp     low 7 bytes of the round's time value
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kNxrE1Entries = 11;
constexpr std::size_t kNxrE1EntrySize = 58;
constexpr std::size_t kNxrE2Entries = 11;
constexpr std::size_t kNxrE2EntrySize = 74;

#pragma pack(push, 1)
struct NXR_Data_t {
  std::uint8_t record_data_id[4];
  std::uint8_t block41[51];
  std::uint8_t block43[27];
  std::uint8_t block44[100];
  std::uint8_t table_e1[kNxrE1Entries][kNxrE1EntrySize];
  std::uint8_t table_e2[kNxrE2Entries][kNxrE2EntrySize];
  std::uint8_t round_stamp[7];
};
#pragma pack(pop)

static_assert(sizeof(NXR_Data_t) == 1641);
static_assert(alignof(NXR_Data_t) == 1);
static_assert(offsetof(NXR_Data_t, record_data_id) == 0);
static_assert(offsetof(NXR_Data_t, block41) == 4);
static_assert(offsetof(NXR_Data_t, block43) == 55);
static_assert(offsetof(NXR_Data_t, block44) == 82);
static_assert(offsetof(NXR_Data_t, table_e1) == 182);
static_assert(offsetof(NXR_Data_t, table_e2) == 820);
static_assert(offsetof(NXR_Data_t, round_stamp) == 1634);

// Record offsets of the float signals inside block41.
namespace nxr_offset {
constexpr std::size_t kInVa = 4;
constexpr std::size_t kInVb = 8;
constexpr std::size_t kInVc = 12;
constexpr std::size_t kOutVa = 16;
constexpr std::size_t kOutVb = 20;
constexpr std::size_t kOutVc = 24;
constexpr std::size_t kOutIa = 28;
constexpr std::size_t kOutIb = 32;
constexpr std::size_t kOutIc = 36;
constexpr std::size_t kDcV = 40;
constexpr std::size_t kDcV2 = 51;  // not 4-byte aligned
}  // namespace nxr_offset
static_assert(nxr_offset::kDcV2 + 4 == offsetof(NXR_Data_t, block43));
