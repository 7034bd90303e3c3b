#include "ryvhost/history/record_block.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "ryvhost/history/sqlite_db.h"

namespace ryvhost {
namespace {

constexpr unsigned char kBlockFormat = 1;
constexpr unsigned char kWholeStep = 0;
constexpr unsigned char kChangesStep = 1;
// Unchanged bytes this short between two changes join them: a run costs
// two bytes of offsets, a joined byte one.
constexpr std::size_t kJoinGap = 2;
// zstd's level: a block is compressed once, as its run ends, and read often.
constexpr int kLevel = 12;
// A decoded block at most, whatever its frame says.
constexpr std::uint64_t kMaxDecoded = std::uint64_t{64} << 20;

[[noreturn]] void damaged(const char* what) {
  throw SqliteError(std::string("damaged record block in the history database: ") + what);
}

void put_varint(std::vector<unsigned char>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<unsigned char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<unsigned char>(v));
}

std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}

// How far above `v` int64 goes, counted unsigned: it exceeds INT64_MAX
// when `v` is negative.
std::uint64_t room_above(std::int64_t v) {
  return static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) -
         static_cast<std::uint64_t>(v);
}

// v + gap, REQUIRES: gap <= room_above(v).
std::int64_t above(std::int64_t v, std::uint64_t gap) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(v) + gap);
}

std::int64_t unzigzag(std::uint64_t v) {
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads what put_varint() and friends wrote, within its bytes.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == bytes_.size()) damaged("cut short");
      const unsigned char b = bytes_[at_++];
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    damaged("a number too long");
  }
  std::span<const unsigned char> take(std::uint64_t n) {
    if (n > bytes_.size() - at_) damaged("cut short");
    const auto part = bytes_.subspan(at_, static_cast<std::size_t>(n));
    at_ += static_cast<std::size_t>(n);
    return part;
  }
  unsigned char byte() { return take(1)[0]; }
  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

namespace {

// Calls changed(offset, end) for each run of bytes that differ, runs with
// a gap of at most kJoinGap unchanged bytes joined.
template <class Changed>
void for_each_change(std::span<const unsigned char> before, std::span<const unsigned char> after,
                     Changed&& changed) {
  const std::size_t n = after.size();
  std::size_t i = 0;
  while (i < n) {
    if (before[i] == after[i]) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;  // past the last changed byte of this run
    for (std::size_t j = end; j < n && j <= end + kJoinGap; ++j)
      if (before[j] != after[j]) end = j + 1;
    changed(i, end);
    i = end;
  }
}

}  // namespace

void RecordBlock::add_runs_from(std::span<const unsigned char> before,
                                std::span<const unsigned char> after) {
  for_each_change(before, after, [&](std::size_t begin, std::size_t end) {
    runs_.push_back({static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end - begin),
                     static_cast<std::uint32_t>(values_.size())});
    values_.insert(values_.end(), after.begin() + static_cast<std::ptrdiff_t>(begin),
                   after.begin() + static_cast<std::ptrdiff_t>(end));
  });
}

void RecordBlock::end_record() { runs_end_.push_back(static_cast<std::uint32_t>(runs_.size())); }

std::vector<unsigned char> RecordBlock::first_step(std::span<const unsigned char> bytes) {
  std::vector<unsigned char> step;
  step.reserve(bytes.size() + 1);
  step.push_back(kWholeStep);
  step.insert(step.end(), bytes.begin(), bytes.end());
  return step;
}

std::vector<unsigned char> RecordBlock::next_step(std::span<const unsigned char> before,
                                                  std::span<const unsigned char> after) {
  std::vector<unsigned char> step{kChangesStep};
  std::size_t last_end = 0;
  for_each_change(before, after, [&](std::size_t begin, std::size_t end) {
    put_varint(step, begin - last_end);
    put_varint(step, end - begin);
    step.insert(step.end(), after.begin() + static_cast<std::ptrdiff_t>(begin),
                after.begin() + static_cast<std::ptrdiff_t>(end));
    last_end = end;
  });
  return step;
}

std::vector<unsigned char> RecordBlock::add(std::int64_t id, std::int64_t round_time,
                                            std::span<const unsigned char> bytes) {
  std::vector<unsigned char> step =
      empty() ? first_step(bytes) : next_step(record(size() - 1), bytes);
  add_step(id, round_time, step);
  current_.assign(bytes.begin(), bytes.end());
  current_k_ = size() - 1;
  return step;
}

void RecordBlock::add_step(std::int64_t id, std::int64_t round_time,
                           std::span<const unsigned char> step) {
  if (!empty() && (id <= ids_.back() || round_time < times_.back())) damaged("steps out of order");
  Reader in(step);
  const unsigned char kind = in.byte();
  if (kind == kWholeStep) {
    const auto bytes = in.take(in.left());
    if (empty()) {
      key_.assign(bytes.begin(), bytes.end());
    } else {
      if (bytes.size() != key_.size()) damaged("a record of another size");
      add_runs_from(record(size() - 1), bytes);
      end_record();
    }
  } else if (kind == kChangesStep && !empty()) {
    // Read whole before anything is kept: a step refused leaves the run as
    // it was.
    std::vector<Run> runs;
    const std::size_t values_before = values_.size();
    std::uint64_t end = 0;
    try {
      while (in.left() > 0) {
        const std::uint64_t skip = in.varint();
        const std::uint64_t length = in.varint();
        if (skip > key_.size() - end || length == 0 || length > key_.size() - end - skip)
          damaged("a change outside the record");
        runs.push_back({static_cast<std::uint32_t>(end + skip), static_cast<std::uint32_t>(length),
                        static_cast<std::uint32_t>(values_.size())});
        const auto value = in.take(length);
        values_.insert(values_.end(), value.begin(), value.end());
        end += skip + length;
      }
    } catch (...) {
      values_.resize(values_before);
      throw;
    }
    runs_.insert(runs_.end(), runs.begin(), runs.end());
    end_record();
  } else {
    damaged("a step of no known kind");
  }
  ids_.push_back(id);
  times_.push_back(round_time);
}

const std::vector<unsigned char>& RecordBlock::record(std::size_t k) {
  if (current_.size() != key_.size() || current_k_ > k) {
    current_ = key_;
    current_k_ = 0;
  }
  for (; current_k_ < k; ++current_k_) {
    const std::size_t record = current_k_ + 1;
    const std::uint32_t begin = record == 1 ? 0 : runs_end_[record - 2];
    for (std::uint32_t r = begin; r < runs_end_[record - 1]; ++r) {
      const Run& run = runs_[r];
      std::memcpy(current_.data() + run.offset, values_.data() + run.value_at, run.length);
    }
  }
  return current_;
}

// The frame's content: format, count, record size, first id and time; the
// id gaps; the time gaps; the key; per later record its number of runs and
// their (gap, length) pairs; every changed byte.
std::vector<unsigned char> RecordBlock::encode() const {
  std::vector<unsigned char> plain;
  plain.reserve(key_.size() + values_.size() + runs_.size() * 2 + size() * 4 + 32);
  plain.push_back(kBlockFormat);
  put_varint(plain, size());
  put_varint(plain, key_.size());
  put_varint(plain, zigzag(ids_.front()));
  put_varint(plain, zigzag(times_.front()));
  for (std::size_t k = 1; k < size(); ++k)
    put_varint(plain,
               static_cast<std::uint64_t>(ids_[k]) - static_cast<std::uint64_t>(ids_[k - 1]));
  for (std::size_t k = 1; k < size(); ++k)
    put_varint(plain,
               static_cast<std::uint64_t>(times_[k]) - static_cast<std::uint64_t>(times_[k - 1]));
  plain.insert(plain.end(), key_.begin(), key_.end());
  std::uint32_t begin = 0;
  for (const std::uint32_t end_of_record : runs_end_) {
    put_varint(plain, end_of_record - begin);
    std::uint32_t end = 0;
    for (std::uint32_t r = begin; r < end_of_record; ++r) {
      put_varint(plain, runs_[r].offset - end);
      put_varint(plain, runs_[r].length);
      end = runs_[r].offset + runs_[r].length;
    }
    begin = end_of_record;
  }
  plain.insert(plain.end(), values_.begin(), values_.end());
  std::vector<unsigned char> frame(ZSTD_compressBound(plain.size()));
  const std::size_t n =
      ZSTD_compress(frame.data(), frame.size(), plain.data(), plain.size(), kLevel);
  if (ZSTD_isError(n) != 0u)
    throw SqliteError(std::string("cannot compress a record block: ") + ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

RecordBlock RecordBlock::decode(std::span<const unsigned char> stored) {
  const unsigned long long content = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN ||
      content > kMaxDecoded)
    damaged("not a frame of known size");
  std::vector<unsigned char> plain(static_cast<std::size_t>(content));
  const std::size_t n = ZSTD_decompress(plain.data(), plain.size(), stored.data(), stored.size());
  if (ZSTD_isError(n) != 0u || n != plain.size()) damaged("a frame that does not decompress");

  Reader in(plain);
  if (in.byte() != kBlockFormat) damaged("a format of no known kind");
  const std::uint64_t count = in.varint();
  const std::uint64_t record_size = in.varint();
  if (count == 0 || count > kMaxRecords || record_size > kMaxDecoded)
    damaged("a count or size out of range");
  RecordBlock block;
  block.ids_.push_back(unzigzag(in.varint()));
  block.times_.push_back(unzigzag(in.varint()));
  for (std::uint64_t k = 1; k < count; ++k) {
    const std::uint64_t gap = in.varint();
    if (gap == 0 || gap > room_above(block.ids_.back())) damaged("ids out of order");
    block.ids_.push_back(above(block.ids_.back(), gap));
  }
  for (std::uint64_t k = 1; k < count; ++k) {
    const std::uint64_t gap = in.varint();
    if (gap > room_above(block.times_.back())) damaged("times out of order");
    block.times_.push_back(above(block.times_.back(), gap));
  }
  const auto key = in.take(record_size);
  block.key_.assign(key.begin(), key.end());
  std::uint64_t values = 0;
  for (std::uint64_t k = 1; k < count; ++k) {
    const std::uint64_t runs = in.varint();
    if (runs > record_size) damaged("more changes than bytes");
    std::uint64_t end = 0;
    for (std::uint64_t r = 0; r < runs; ++r) {
      const std::uint64_t skip = in.varint();
      const std::uint64_t length = in.varint();
      if (skip > record_size - end || length == 0 || length > record_size - end - skip)
        damaged("a change outside the record");
      block.runs_.push_back({static_cast<std::uint32_t>(end + skip),
                             static_cast<std::uint32_t>(length),
                             static_cast<std::uint32_t>(values)});
      values += length;
      if (values > kMaxDecoded) damaged("more changed bytes than the frame");
      end += skip + length;
    }
    block.end_record();
  }
  if (in.left() != values) damaged("changed bytes that do not add up");
  const auto changed = in.take(values);
  block.values_.assign(changed.begin(), changed.end());
  return block;
}

}  // namespace ryvhost
