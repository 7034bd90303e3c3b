// Fuzz target: record runs as a damaged history file hands them back
// (record_block.h): a closed run's frame content, or an open run's steps.
//
// Input: one byte, the form: even, the rest is a closed run's content
// before compression (the target compresses it, so that the fuzzer reaches
// the parser rather than zstd's checks); odd, the rest is an open run's
// rows, each a byte of its length and then its step, ids and times rising.
// Beyond what the sanitizers catch: a run read is refused with SqliteError
// or has every record of its size, ids rising and times not falling; and
// encoded again it decodes to the same records.
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "ryvhost/history/record_block.h"
#include "ryvhost/history/sqlite_db.h"

namespace {

void check(ryvhost::RecordBlock& run) {
  for (std::size_t k = 0; k < run.size(); ++k) {
    FUZZ_REQUIRE(run.record(k).size() == run.record_size());
    if (k > 0) FUZZ_REQUIRE(run.id(k) > run.id(k - 1) && run.time(k) >= run.time(k - 1));
  }
  if (run.empty()) return;
  ryvhost::RecordBlock again = ryvhost::RecordBlock::decode(run.encode());
  FUZZ_REQUIRE(again.size() == run.size());
  for (std::size_t k = 0; k < run.size(); ++k) {
    FUZZ_REQUIRE(again.record(k) == run.record(k));
    FUZZ_REQUIRE(again.id(k) == run.id(k) && again.time(k) == run.time(k));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ryv::fuzz::Input in(data, size);
  const bool steps = (in.byte() & 1) != 0;
  try {
    if (!steps) {
      const auto plain = in.bytes(in.remaining());
      std::vector<unsigned char> frame(ZSTD_compressBound(plain.size()));
      frame.resize(ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), 1));
      ryvhost::RecordBlock run = ryvhost::RecordBlock::decode(frame);
      check(run);
    } else {
      ryvhost::RecordBlock run;
      for (std::int64_t id = 1; !in.empty() && run.size() < ryvhost::RecordBlock::kMaxRecords; ++id)
        run.add_step(id, id / 2, in.bytes(in.byte()));
      check(run);
    }
  } catch (const ryvhost::SqliteError&) {
    // refused, as a damaged file is
  }
  return 0;
}
