// Reading a record by its device type's catalog.
#include "ryvhost/model/decoded_record.h"

#include "line/le_bytes.h"

namespace ryvhost {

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
    if (record[s.offset] == s.code) d.status_set.push_back(&s);
  return d;
}

}  // namespace ryvhost
