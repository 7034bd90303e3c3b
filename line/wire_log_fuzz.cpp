// Fuzz target: the wire log parser over arbitrary text.
//
// Beyond what the sanitizers catch: a log is refused with the number of a
// line it has, or read whole; and what is read, written out again, reads
// back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_input.h"
#include "line/wire_log.h"

namespace {

bool same(const ryv::line::WireRecord& a, const ryv::line::WireRecord& b) {
  return a.t_us == b.t_us && a.unit == b.unit && a.dir == b.dir && a.result == b.result &&
         a.bytes == b.bytes && a.parts == b.parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  try {
    const auto records = ryv::line::parse_wire_log(in);
    std::string again;
    for (const auto& r : records) again += ryv::line::format_wire_record(r);
    std::istringstream back(again);
    const auto reread = ryv::line::parse_wire_log(back);
    FUZZ_REQUIRE(std::equal(records.begin(), records.end(), reread.begin(), reread.end(), same));
  } catch (const ryv::line::WireLogError& e) {
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    FUZZ_REQUIRE(e.line() >= 1 && e.line() <= lines + 1);
  }
  return 0;
}
