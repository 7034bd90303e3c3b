// Named signal queries, answered from the record.
//
// A query is answered only while the record holds a completed round that is
// at most 60 whole seconds old by the clock that stamps round_time; a round
// time in the future (clock set back) still counts as fresh. Names are
// matched whole and case-sensitively. Every value is a little-endian float32
// of block41 returned as stored.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include "host/le_bytes.h"
#include "nxr/nxr.h"

namespace {

struct Signal {
  std::string_view name;
  std::size_t offset;  // record offset of the float32
};

constexpr Signal kSignals[] = {
    {"in_va", nxr_offset::kInVa},   {"in_vb", nxr_offset::kInVb},
    {"in_vc", nxr_offset::kInVc},   {"out_va", nxr_offset::kOutVa},
    {"out_vb", nxr_offset::kOutVb}, {"out_vc", nxr_offset::kOutVc},
    {"out_ia", nxr_offset::kOutIa}, {"out_ib", nxr_offset::kOutIb},
    {"out_ic", nxr_offset::kOutIc}, {"dc_v", nxr_offset::kDcV},
    {"dc_v2", nxr_offset::kDcV2},
};

constexpr bool signals_in_block41() {
  for (const Signal& s : kSignals)
    if (s.offset < offsetof(NXR_Data_t, block41) || s.offset + 4 > offsetof(NXR_Data_t, block43))
      return false;
  return true;
}
static_assert(signals_in_block41());

constexpr std::int64_t kFreshSeconds = 60;

}  // namespace

float NXR::Get_Value(unsigned int /*index*/, const std::string& name) const {
  if (!data_ready) throw std::out_of_range("数据未就绪");
  const std::int64_t age =
      (boost::posix_time::second_clock::local_time() - round_time).total_seconds();
  if (age > kFreshSeconds) throw std::out_of_range("数据已超时");
  for (const Signal& s : kSignals)
    if (name == s.name) return ryv::get_le_float(record_bytes() + s.offset);
  throw std::out_of_range("不支持变量");
}
