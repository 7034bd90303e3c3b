#include "ryvhost/record_catalog.h"

#include "host/le_bytes.h"
#include "nxr/nxr_data.h"

namespace ryvhost {
namespace {

constexpr SignalInfo kNxrSignals[] = {
    {"in_va", "V", nxr_offset::kInVa},   {"in_vb", "V", nxr_offset::kInVb},
    {"in_vc", "V", nxr_offset::kInVc},   {"out_va", "V", nxr_offset::kOutVa},
    {"out_vb", "V", nxr_offset::kOutVb}, {"out_vc", "V", nxr_offset::kOutVc},
    {"out_ia", "A", nxr_offset::kOutIa}, {"out_ib", "A", nxr_offset::kOutIb},
    {"out_ic", "A", nxr_offset::kOutIc}, {"dc_v", "V", nxr_offset::kDcV},
    {"dc_v2", "V", nxr_offset::kDcV2},
};

constexpr StatusItem kNxrStatus[] = {
    {"NXR_1", 82, 3, "units not synchronised"},
    {"NXR_2", 83, 240, "mains voltage abnormal"},
    {"NXR_3", 84, 240, "rectifier fault"},
    {"NXR_4", 85, 240, "inverter fault"},
    {"NXR_5", 86, 240, "bypass voltage or frequency out of limits"},
    {"NXR_6", 87, 240, "battery group 1 below its lower limit"},
    {"NXR_7", 87, 241, "battery group 1 above its upper limit"},
    {"NXR_22", 102, 240, "fan fault"},
    {"NXR_23", 103, 240, "over-temperature"},
    {"NXR_24", 104, 240, "emergency shutdown"},
    {"NXR_28", 108, 240, "bypass fault"},
    {"NXR_38", 118, 240, "battery group 1 contactor fault"},
    {"NXR_39", 119, 240, "battery group 2 contactor fault"},
    {"NXR_40", 120, 240, "battery group 1 converter fault"},
    {"NXR_41", 121, 240, "battery group 2 converter fault"},
    {"NXR_52", 130, 240, "battery group 1 over-temperature"},
    {"NXR_53", 131, 240, "battery group 2 over-temperature"},
    {"NXR_62", 140, 240, "main input fuse blown"},
    {"NXR_71", 149, 240, "output fuse blown"},
    {"NXR_75", 153, 240, "AC output over-voltage"},
    {"NXR_76", 154, 240, "inverter over-current"},
    {"NXR_82", 160, 240, "rectifier communication fault"},
    {"NXR_83", 161, 240, "inverter communication fault"},
    {"NXR_90", 168, 240, "output voltage abnormal"},
};

constexpr bool status_in_block44() {
  for (const StatusItem& s : kNxrStatus)
    if (s.offset < offsetof(NXR_Data_t, block44) || s.offset >= offsetof(NXR_Data_t, table_e1))
      return false;
  return true;
}
static_assert(status_in_block44());

constexpr RecordCatalog kCatalogs[] = {
    {"nxr", sizeof(NXR_Data_t), kNxrSignals, kNxrStatus, offsetof(NXR_Data_t, round_stamp)},
};

}  // namespace

const RecordCatalog* catalog_for(std::string_view device_type) {
  for (const RecordCatalog& c : kCatalogs)
    if (c.device_type == device_type) return &c;
  return nullptr;
}

std::optional<DecodedRecord> decode(const RecordCatalog& catalog,
                                    std::span<const unsigned char> record) {
  if (record.size() != catalog.record_size) return std::nullopt;
  DecodedRecord d;
  const auto raw = ryv::get_le(record.data() + catalog.stamp_offset, 7);
  // Seven bytes hold the low 56 bits; the sign comes back from bit 55.
  d.stamp = static_cast<std::int64_t>(raw & (std::uint64_t{1} << 55) ? raw | (0xFFULL << 56) : raw);
  d.signals.reserve(catalog.signals.size());
  for (const SignalInfo& s : catalog.signals)
    d.signals.push_back(ryv::get_le_float(record.data() + s.offset));
  for (const StatusItem& s : catalog.status)
    if (record[s.offset] == s.set_code) d.status_set.push_back(&s);
  return d;
}

}  // namespace ryvhost
