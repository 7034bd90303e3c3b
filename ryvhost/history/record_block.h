// The compact form of a unit's records: consecutive records of one unit
// differ in a few bytes (readings in their last digit, the round stamp), so
// a run of them is kept as its first record whole and each later one as the
// bytes that changed since the one before it.
//
// A RecordBlock holds such a run of records in memory: their ids and round
// times, the first record (the key) and per later record its changes, as
// runs of (offset, bytes). It is made in two ways and stored in two:
//   - add(), one record after the other, as rounds come; each add() gives
//     the record's step, the form a single round is stored in (the first
//     whole, a later one as its changes), and add_step() takes it back;
//   - encode() and decode(): the whole run in one zstd frame, the ids,
//     times, change offsets and changed bytes each in a stream of their
//     own, so that what repeats from record to record sits together.
// record(k) gives any record back byte for byte; going forward from the
// last record given costs only the changes between.
//
// decode() and add_step() read bytes from the database file, which may be
// damaged: whatever they are given, they throw SqliteError or give a block
// whose every record is in bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ryvhost {

class RecordBlock {
 public:
  // Records in a block at most: enough to make the key's cost small, few
  // enough that reading one record decodes little.
  static constexpr std::size_t kMaxRecords = 256;

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  std::size_t record_size() const { return key_.size(); }
  std::int64_t id(std::size_t k) const { return ids_[k]; }
  std::int64_t time(std::size_t k) const { return times_[k]; }
  std::int64_t first_time() const { return times_.front(); }
  std::int64_t last_time() const { return times_.back(); }

  // Whether a record of `n` bytes at `round_time` may follow in this block:
  // it has room, the same size, and no earlier time (records inside a
  // block are in the order of their times, so that a time is found by
  // bisection).
  bool takes(std::size_t n, std::int64_t round_time) const {
    return !empty() && follows(size(), key_.size(), times_.back(), n, round_time);
  }
  // The same rule for a run known by its count, record size and last time.
  static bool follows(std::size_t count, std::size_t record_size, std::int64_t last_time,
                      std::size_t n, std::int64_t round_time) {
    return count < kMaxRecords && n == record_size && round_time >= last_time;
  }

  // A record's step: the first of a run whole, a later one as its changes
  // from the one before it (REQUIRES: of the same size).
  static std::vector<unsigned char> first_step(std::span<const unsigned char> bytes);
  static std::vector<unsigned char> next_step(std::span<const unsigned char> before,
                                              std::span<const unsigned char> after);

  // REQUIRES: takes(n, round_time) or empty(); id above the last one.
  // Returns the record's step.
  std::vector<unsigned char> add(std::int64_t id, std::int64_t round_time,
                                 std::span<const unsigned char> bytes);
  // A step as add() gave it. Throws SqliteError when it does not fit.
  void add_step(std::int64_t id, std::int64_t round_time, std::span<const unsigned char> step);

  // REQUIRES: k < size(). The reference is valid until the next call.
  const std::vector<unsigned char>& record(std::size_t k);

  // REQUIRES: !empty().
  std::vector<unsigned char> encode() const;
  // Throws SqliteError for bytes that are not a block.
  static RecordBlock decode(std::span<const unsigned char> stored);

 private:
  struct Run {
    std::uint32_t offset;
    std::uint32_t length;
    std::uint32_t value_at;  // in values_
  };
  void add_runs_from(std::span<const unsigned char> before, std::span<const unsigned char> after);
  void end_record();

  std::vector<std::int64_t> ids_;
  std::vector<std::int64_t> times_;
  std::vector<unsigned char> key_;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> runs_end_;  // per record after the key: the end of its runs
  std::vector<unsigned char> values_;
  std::vector<unsigned char> current_;  // record(current_k_)
  std::size_t current_k_ = 0;
};

}  // namespace ryvhost
