// The poll round: 25 command/answer exchanges that fill the record.
//
// Every command is the lead code 0x2A and a command code; the commands of
// the two series 0xE1 and 0xE2 carry one data byte, the entry index. An
// answer frame holds its length value L at bytes 4..5 (least significant
// first) and L/2 - 1 payload bytes from byte 7, which are copied verbatim to
// their place in the record:
//
//   code  L accepted      bytes stored   record offsets
//   0x41  104             51             4..54
//   0x43  52, 56 or 60    25, 27 or 29   from 55 (29 bytes reach 82..83, which
//                                        the 0x44 answer then rewrites)
//   0x44  186..202        92..100        from 82
//   0xE1  118, i = 0..10  58             182 + 58 i
//   0xE2  150, i = 0..10  74             820 + 74 i
//
// Any other length leaves everything as it was and sends nothing: the
// command stays outstanding for the transport to repeat.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "line/le_bytes.h"
#include "nxr/nxr.h"

namespace {

constexpr unsigned char kLeadCode = 0x2A;
constexpr std::size_t kLengthAt = 4;   // frame offset of L
constexpr std::size_t kPayloadAt = 7;  // frame offset of the payload

struct PollStep {
  std::uint8_t code;
  // Accepted length values: min_len to max_len in steps of len_step.
  unsigned min_len, max_len, len_step;
  std::size_t offset;      // record offset of the block, or of entry 0 of a series
  std::size_t entries;     // 0 for a single block sent without data; else a series
  std::size_t entry_size;  // bytes of one entry of a series
};

constexpr PollStep kPollSequence[] = {
    {0x41, 104, 104, 1, offsetof(NXR_Data_t, block41), 0, 0},
    {0x43, 52, 60, 4, offsetof(NXR_Data_t, block43), 0, 0},
    {0x44, 186, 202, 1, offsetof(NXR_Data_t, block44), 0, 0},
    {0xE1, 118, 118, 1, offsetof(NXR_Data_t, table_e1), kNxrE1Entries, kNxrE1EntrySize},
    {0xE2, 150, 150, 1, offsetof(NXR_Data_t, table_e2), kNxrE2Entries, kNxrE2EntrySize},
};

constexpr std::size_t payload_size(unsigned len) { return len / 2 - 1; }

constexpr bool accepts(const PollStep& step, unsigned len) {
  return len >= step.min_len && len <= step.max_len && (len - step.min_len) % step.len_step == 0;
}

// Every store lands inside the record ahead of the round stamp, and every
// answer of a series fills exactly one entry.
constexpr bool stores_fit() {
  for (const PollStep& step : kPollSequence) {
    std::size_t end = step.offset + payload_size(step.max_len);
    if (step.entries != 0) {
      if (step.min_len != step.max_len || payload_size(step.min_len) != step.entry_size)
        return false;
      end = step.offset + step.entries * step.entry_size;
    }
    if (end > offsetof(NXR_Data_t, round_stamp)) return false;
  }
  return true;
}
static_assert(stores_fit());

constexpr std::size_t exchanges_per_round() {
  std::size_t n = 0;
  for (const PollStep& step : kPollSequence) n += step.entries != 0 ? step.entries : 1;
  return n;
}
static_assert(exchanges_per_round() == 25);
// block_index_ is a byte and is sent as the data byte.
static_assert(kNxrE1Entries <= 0xFF && kNxrE2Entries <= 0xFF);

const PollStep* step_for(int code) {
  for (const PollStep& step : kPollSequence)
    if (step.code == code) return &step;
  return nullptr;
}

// A series command carries block_index_ as its data byte, read during the call.
void send(NXR& dev, const PollStep& step) {
  if (step.entries != 0)
    dev.write_pmbus_cmd(kLeadCode, step.code, &dev.block_index_, 1);
  else
    dev.write_pmbus_cmd(kLeadCode, step.code);
}

}  // namespace

int NXR::RefreshStatus() {
  RyvSPDevice::RefreshStatus();
  current_cmd = kPollSequence[0].code;
  send(*this, kPollSequence[0]);
  return 1;
}

int NXR::process_payload() {
  const PollStep* step = step_for(current_cmd);
  if (step == nullptr) return 1;  // no answer of ours is awaited
  const auto len = static_cast<unsigned>(ryv::get_le(rx_frame + kLengthAt, 2));
  if (!accepts(*step, len)) return 0;
  const bool series = step->entries != 0;
  // Past the last entry (a late answer after a completed round) there is no
  // place for the payload: storing it would overrun the table.
  if (series && block_index_ >= step->entries) return 0;

  const std::size_t at = step->offset + (series ? block_index_ * step->entry_size : 0);
  std::memcpy(record_bytes() + at, rx_frame + kPayloadAt, payload_size(len));
  fail_count = 0;
  if (series && ++block_index_ < step->entries) {
    send(*this, *step);
    return 1;
  }
  const PollStep* next = step + 1;
  if (next == std::end(kPollSequence)) {
    RoundDone();
    return 0;
  }
  current_cmd = next->code;
  if (next->entries != 0) block_index_ = 0;
  send(*this, *next);
  return 1;
}
