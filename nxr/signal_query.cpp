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

#include "line/le_bytes.h"
#include "nxr/nxr.h"
#include "nxr/nxr_tables.h"

namespace {

constexpr std::int64_t kFreshSeconds = 60;

}  // namespace

const char* NXR::SignalRefusal() const {
  if (!data_ready) return "数据未就绪";
  const std::int64_t age =
      (boost::posix_time::second_clock::local_time() - round_time).total_seconds();
  if (age > kFreshSeconds) return "数据已超时";
  return nullptr;
}

float NXR::Get_Value(unsigned int /*index*/, const std::string& name) const {
  if (const char* refusal = SignalRefusal()) throw std::out_of_range(refusal);
  for (const ryv::SignalField& s : kNxrSignals)
    if (name == s.name) return ryv::get_le_float(record_bytes() + s.offset);
  throw std::out_of_range("不支持变量");
}
