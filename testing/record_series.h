// Test fixture: series of NXR records as a unit's rounds give them, for the
// history's tests and benchmarks. Deterministic for a seed, so a file made
// from a series can be checked against the series made again.
//
// realistic: the common case at a site. The eleven readings wobble in their
//   last digit around their nominal values (a random step of -0.1, 0 or
//   +0.1 each round, pulled back towards nominal), the status bytes are
//   steady, table 0xE1 holds three old events whose entries repeat one
//   pattern and every other entry is empty; the round stamp moves by the
//   poll interval.
// distinct: the tidy case that hides nothing. Readings drift along a wave
//   with a wobble on top, every table entry differs from every other, one
//   status byte goes up and down every 16 rounds and one table entry is
//   rewritten every 40, so that a record pieced together from the wrong
//   rounds shows.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "line/le_bytes.h"
#include "nxr/nxr_data.h"

namespace ryv::testing {

enum class RecordSeriesKind { realistic, distinct };

struct SeriesRecord {
  std::int64_t round_time = 0;
  std::vector<unsigned char> bytes;
};

class RecordSeries {
 public:
  RecordSeries(RecordSeriesKind kind, std::uint32_t data_id, std::int64_t first_time,
               std::int64_t every, std::uint32_t seed = 1)
      : kind_(kind), time_(first_time), every_(every), random_(seed) {
    std::memset(&record_, 0, sizeof record_);
    put_le(record_.record_data_id, data_id, sizeof record_.record_data_id);
    for (std::size_t s = 0; s < kSignals; ++s) tenths_[s] = kNominalTenths[s];
    record_.block44[0] = 1;   // on line
    record_.block44[7] = 50;  // battery charge
    for (std::size_t e = 0; e < kNxrE1Entries; ++e)
      if (kind_ == RecordSeriesKind::distinct || e < kOldEvents) fill_e1(e, 0);
    if (kind_ == RecordSeriesKind::distinct)
      for (std::size_t e = 0; e < kNxrE2Entries; ++e)
        for (std::size_t b = 0; b < kNxrE2EntrySize; ++b)
          record_.table_e2[e][b] = static_cast<unsigned char>(0x80 + e * 7 + b);
  }

  SeriesRecord next() {
    const std::uint64_t round = round_++;
    for (std::size_t s = 0; s < kSignals; ++s) {
      // mt19937's output is fixed by the standard; a distribution's is not
      int t = tenths_[s] + static_cast<int>(random_() % 3) - 1;
      // back towards nominal once two tenths away
      if (t > kNominalTenths[s] + 2) t -= 1;
      if (t < kNominalTenths[s] - 2) t += 1;
      tenths_[s] = t;
      double value = t / 10.0;
      if (kind_ == RecordSeriesKind::distinct)
        value += 4.0 * std::sin(static_cast<double>(round) / 24.0 + static_cast<double>(s));
      put_le_float(reinterpret_cast<unsigned char*>(&record_) + kSignalOffsets[s],
                   static_cast<float>(std::round(value * 10.0) / 10.0));
    }
    if (kind_ == RecordSeriesKind::distinct) {
      record_.block44[1] = (round / 16) % 2 == 1 ? 240 : 0;
      if (round % 40 == 39) fill_e1((round / 40) % kNxrE1Entries, static_cast<unsigned>(round));
    }
    put_le(record_.round_stamp, static_cast<std::uint64_t>(time_), sizeof record_.round_stamp);
    SeriesRecord out;
    out.round_time = time_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record_);
    out.bytes.assign(bytes, bytes + sizeof record_);
    time_ += every_;
    return out;
  }

  std::int64_t next_time() const { return time_; }

 private:
  static constexpr std::size_t kSignals = 11;
  static constexpr std::size_t kOldEvents = 3;
  static constexpr int kNominalTenths[kSignals] = {2201, 2199, 2202, 2200, 2201, 2199,
                                                   124,  131,  118,  541,  271};
  static constexpr std::size_t kSignalOffsets[kSignals] = {
      nxr_offset::kInVa,  nxr_offset::kInVb,  nxr_offset::kInVc,  nxr_offset::kOutVa,
      nxr_offset::kOutVb, nxr_offset::kOutVc, nxr_offset::kOutIa, nxr_offset::kOutIb,
      nxr_offset::kOutIc, nxr_offset::kDcV,   nxr_offset::kDcV2};

  // An event entry: its index and a stamp, then the same text in every
  // entry of the realistic series; a different text in each of the
  // distinct one.
  void fill_e1(std::size_t e, unsigned salt) {
    unsigned char* entry = record_.table_e1[e];
    entry[0] = static_cast<unsigned char>(e);
    put_le(entry + 1, 1790000000u + e * 3600u + salt, 4);
    for (std::size_t b = 5; b < kNxrE1EntrySize; ++b)
      entry[b] = kind_ == RecordSeriesKind::distinct
                     ? static_cast<unsigned char>(e * 31 + b * 3 + salt)
                     : static_cast<unsigned char>("MAINS FAIL  "[b % 12]);
  }

  RecordSeriesKind kind_;
  std::int64_t time_;
  std::int64_t every_;
  std::mt19937 random_;
  std::uint64_t round_ = 0;
  int tenths_[kSignals]{};
  NXR_Data_t record_{};
};

}  // namespace ryv::testing
