// The simulated UPS: answers, faults and the pacing of its output.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "line/le_bytes.h"
#include "sim/nxr_sim.h"

namespace nxr_sim {
namespace {

namespace frame = ryv::frame;

constexpr std::uint8_t kUps = 0x2A;
constexpr std::uint8_t kRtnOk = 0x00;
constexpr std::uint8_t kRtnVersion = 0x01;
constexpr std::uint8_t kRtnChecksum = 0x02;
constexpr std::uint8_t kRtnLengthChecksum = 0x03;
constexpr std::uint8_t kRtnCommand = 0x04;
constexpr std::uint8_t kRtnFormat = 0x05;
constexpr std::uint8_t kRtnData = 0x06;

constexpr std::uint8_t kDataFlagAlarmChanged = 0x01;

// The two table commands: their entries and where the record keeps them.
struct TableCommand {
  std::uint8_t cid2;
  std::size_t record_offset;
  std::size_t entry_size;
};
constexpr TableCommand kTables[] = {
    {0xE1, offsetof(NXR_Data_t, table_e1), kNxrE1EntrySize},
    {0xE2, offsetof(NXR_Data_t, table_e2), kNxrE2EntrySize},
};
static_assert(kNxrE1Entries == kNxrE2Entries, "both tables are walked by one index");

struct FaultName {
  Fault fault;
  const char* name;
};
constexpr FaultName kFaultNames[] = {
    {Fault::kNone, "none"},
    {Fault::kNoAnswer, "no-answer"},
    {Fault::kBadChecksum, "bad-checksum"},
    {Fault::kBadLengthChecksum, "bad-length-checksum"},
    {Fault::kBadLength, "bad-length"},
    {Fault::kRtnError, "rtn-error"},
    {Fault::kWrongAddress, "wrong-address"},
    {Fault::kNoise, "noise"},
    {Fault::kSplit, "split"},
    {Fault::kSlowBytes, "slow-bytes"},
    {Fault::kDelayed, "delayed"},
    {Fault::kLate, "late"},
    {Fault::kDuplicate, "duplicate"},
    {Fault::kStrayBurst, "stray-burst"},
    {Fault::kForeignFirst, "foreign-first"},
    {Fault::kEcho, "echo"},
    {Fault::kTrickle, "trickle"},
};
static_assert(std::size(kFaultNames) == kAllFaults.size() + 1);

// Faults that leave the payload intact, so the answer still counts.
bool keeps_payload(Fault fault) {
  switch (fault) {
    case Fault::kNoAnswer:
    case Fault::kBadChecksum:
    case Fault::kBadLengthChecksum:
    case Fault::kBadLength:
    case Fault::kRtnError:
    case Fault::kWrongAddress:
      return false;
    default:
      return true;
  }
}

// The 0x43 payload has no scenario of its own: a fixed pattern, so that a
// misplaced copy shows.
std::vector<unsigned char> block43(int size) {
  std::vector<unsigned char> payload(static_cast<std::size_t>(size));
  for (std::size_t k = 0; k < payload.size(); ++k)
    payload[k] = static_cast<unsigned char>(0x43 + 3 * k);
  return payload;
}

std::vector<unsigned char> block41(const State& state) {
  std::vector<unsigned char> payload(kPayload41, 0);
  for (std::size_t k = 0; k < kSignals.size(); ++k)
    ryv::put_le_float(payload.data() + kSignals[k].payload_offset, state.signals[k]);
  return payload;
}

void replace_hex(std::vector<unsigned char>& frame, std::size_t at, unsigned value,
                 std::size_t digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t k = 0; k < digits; ++k)
    frame[at + k] = static_cast<unsigned char>(kHex[value >> (4 * (digits - 1 - k)) & 0xF]);
}

}  // namespace

std::string differing_block(const unsigned char* record, const Record& truth) {
  const auto differs = [&](std::size_t from, std::size_t n) {
    return !std::equal(record + from, record + from + n, truth.begin() + static_cast<long>(from));
  };
  const struct {
    const char* name;
    std::size_t from, n;
  } blocks[] = {
      {"the 0x41 block", offsetof(NXR_Data_t, block41), sizeof(NXR_Data_t::block41)},
      {"the 0x43 block", offsetof(NXR_Data_t, block43), sizeof(NXR_Data_t::block43)},
      {"the 0x44 block", offsetof(NXR_Data_t, block44), sizeof(NXR_Data_t::block44)},
  };
  for (const auto& block : blocks)
    if (differs(block.from, block.n)) return block.name;
  for (const TableCommand& table : kTables)
    for (std::size_t i = 0; i < kNxrE1Entries; ++i)
      if (differs(table.record_offset + i * table.entry_size, table.entry_size))
        return (table.cid2 == 0xE1 ? "0xE1 entry " : "0xE2 entry ") + std::to_string(i);
  return "";
}

const char* fault_name(Fault fault) {
  for (const FaultName& entry : kFaultNames)
    if (entry.fault == fault) return entry.name;
  return "?";
}

std::optional<Fault> parse_fault(std::string_view name) {
  for (const FaultName& entry : kFaultNames)
    if (name == entry.name) return entry.fault;
  return std::nullopt;
}

void check(const Options& o) {
  struct Range {
    const char* name;
    long value, low, high;
  };
  const Range ranges[] = {
      {"baud", o.baud, kMinBaud, kMaxBaud},
      {"size_43", o.size_43, 25, 29},
      {"size_44", o.size_44, 92, 100},
      {"delay_ms", o.delay_ms, 0, 600000},
      {"late_ms", o.late_ms, 0, 600000},
      {"duplicate_gap_ms", o.duplicate_gap_ms, 0, 60000},
      {"slow_byte_ms", o.slow_byte_ms, 0, 600000},
      {"slow_bytes", o.slow_bytes, 1, static_cast<long>(frame::kMaxFrameChars)},
      {"trickle_ms", o.trickle_ms, 0, 60000},
      {"trickle_chars", o.trickle_chars, 0, static_cast<long>(frame::kMaxFrameChars)},
      {"split_max_bytes", o.split_max_bytes, 1, 4096},
      {"split_interval_ms", o.split_interval_ms, 0, 60000},
  };
  for (const Range& r : ranges)
    if (r.value < r.low || r.value > r.high)
      throw std::invalid_argument(std::string(r.name) + " is " + std::to_string(r.value) +
                                  ", outside " + std::to_string(r.low) + ".." +
                                  std::to_string(r.high));
  if (o.size_43 % 2 == 0) throw std::invalid_argument("size_43 must be 25, 27 or 29");
  if (!(o.fault_rate >= 0 && o.fault_rate <= 1))
    throw std::invalid_argument("fault_rate must be 0..1");
  for (const auto& [answer, fault] : o.fault_at)
    if (answer == 0) throw std::invalid_argument("fault_at counts answers from 1");
}

Simulator::Simulator(Scenario scenario, Options options)
    : options_(std::move(options)), player_(std::move(scenario)), rng_(options_.seed) {
  check(options_);
}

Simulator::~Simulator() = default;

void Simulator::attach(int in_fd, int out_fd) {
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  decoder_.reset();
  out_.clear();
  out_offset_ = 0;
  retry_at_.reset();
}

void Simulator::set_clock(std::function<Clock::time_point()> clock) { now_ = std::move(clock); }

Clock::time_point Simulator::now() const { return now_ ? now_() : Clock::now(); }

void Simulator::inject(Fault fault, int count) {
  for (int k = 0; k < count; ++k) injected_.push_back(fault);
}

std::size_t Simulator::pending() const {
  std::size_t n = 0;
  for (const Chunk& chunk : out_) n += chunk.bytes.size();
  return n - out_offset_;
}

std::chrono::nanoseconds Simulator::byte_time() const {
  const long bits = 1 + 8 + (options_.parity ? 1 : 0) + 1;
  return std::chrono::nanoseconds(bits * 1000000000L / options_.baud);
}

bool Simulator::on_readable() {
  if (in_fd_ < 0) return false;
  unsigned char bytes[512];
  for (int reads = 0; reads < 16; ++reads) {
    const ssize_t n = ::read(in_fd_, bytes, sizeof bytes);
    if (n > 0) {
      receive(bytes, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    } else {
      return false;
    }
  }
  flush_due(now());
  return true;
}

void Simulator::receive(const unsigned char* bytes, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    switch (decoder_.push(bytes[k])) {
      case frame::Decoder::Event::kNone:
        break;
      case frame::Decoder::Event::kFrame:
        if (trace_) trace_('<', decoder_.raw(), decoder_.raw_size(), "ok");
        if (replay_) {
          play(decoder_.raw(), decoder_.raw_size());
          break;
        }
        command_raw_.assign(decoder_.raw(), decoder_.raw() + decoder_.raw_size());
        answer(decoder_.decoded(), decoder_.info_size());
        break;
      case frame::Decoder::Event::kError: {
        ++counters_.bad_commands;
        const frame::Error error = decoder_.error();
        if (trace_) trace_('<', decoder_.raw(), decoder_.raw_size(), frame::describe(error));
        // A broken command whose header could be read is answered as a unit would.
        const unsigned char* header = decoder_.decoded();
        if (!replay_ && decoder_.decoded_size() >= frame::kDecodedHeader &&
            header[frame::kAdr] == options_.address &&
            (error == frame::Error::kBadChecksum || error == frame::Error::kBadLengthChecksum) &&
            !overrun()) {
          command_raw_.assign(decoder_.raw(), decoder_.raw() + decoder_.raw_size());
          ++counters_.commands;
          reply(error == frame::Error::kBadChecksum ? kRtnChecksum : kRtnLengthChecksum,
                header[frame::kRtn], {}, 0);
        }
        break;
      }
    }
  }
}

void Simulator::answer(const unsigned char* command, std::size_t info_size) {
  if (command[frame::kAdr] != options_.address) {
    ++counters_.other_address;
    return;
  }
  if (overrun()) return;
  ++counters_.commands;
  const Clock::time_point at = now();
  player_.advance(at);
  const std::uint8_t cid2 = command[frame::kRtn];
  if (cid2 != 0x41) last_cid2_ = cid2;
  if (command[frame::kVer] != options_.version) return reply(kRtnVersion, cid2, {}, 0);
  if (command[frame::kCid1] != kUps) return reply(kRtnCommand, cid2, {}, 0);
  switch (cid2) {
    case 0x41:
      // A 0x41 right after a 0x41 is its repeat, not a new round: the
      // unit's state has not moved on between the two answers.
      if (last_cid2_ != 0x41) {
        player_.round_started(at);
        ++counters_.rounds;
      }
      last_cid2_ = cid2;
      return reply(kRtnOk, cid2, block41(state()), offsetof(NXR_Data_t, block41));
    case 0x43:
      return reply(kRtnOk, cid2, block43(options_.size_43), offsetof(NXR_Data_t, block43));
    case 0x44: {
      const State& s = state();
      std::vector<unsigned char> payload(s.status.begin(), s.status.begin() + options_.size_44);
      return reply(kRtnOk, cid2, payload, offsetof(NXR_Data_t, block44));
    }
    default:
      break;
  }
  for (const TableCommand& table : kTables) {
    if (cid2 != table.cid2) continue;
    if (info_size != 1) return reply(kRtnFormat, cid2, {}, 0);
    const std::size_t index = command[frame::kInfo];
    if (index >= kNxrE1Entries) return reply(kRtnData, cid2, {}, 0);
    const State& s = state();
    const std::uint8_t* entry = table.cid2 == 0xE1 ? s.e1[index].data() : s.e2[index].data();
    return reply(kRtnOk, cid2, std::vector<unsigned char>(entry, entry + table.entry_size),
                 table.record_offset + index * table.entry_size);
  }
  reply(kRtnCommand, cid2, {}, 0);
}

void Simulator::reply(std::uint8_t rtn, std::uint8_t cid2,
                      const std::vector<unsigned char>& payload, std::size_t truth_offset) {
  std::vector<unsigned char> info;
  if (rtn == kRtnOk) {
    const State& s = state();
    info.resize(1 + payload.size());
    info[0] = s.status != status_reported_ ? kDataFlagAlarmChanged : 0;
    std::copy(payload.begin(), payload.end(), info.begin() + 1);
    if (cid2 == 0x44) status_reported_ = s.status;
  }
  const Fault fault = rtn == kRtnOk ? next_fault() : Fault::kNone;
  if (rtn == kRtnOk && keeps_payload(fault))
    std::copy(payload.begin(), payload.end(), truth_.begin() + static_cast<long>(truth_offset));
  queue(frame::Header{.ver = options_.version, .adr = options_.address, .cid1 = kUps, .cid2 = rtn},
        info, fault);
}

Fault Simulator::next_fault() {
  const unsigned long number = counters_.answers + 1;
  if (!injected_.empty()) {
    const Fault fault = injected_.front();
    injected_.erase(injected_.begin());
    return fault;
  }
  if (const auto at = options_.fault_at.find(number); at != options_.fault_at.end())
    return at->second;
  if (options_.fault_rate > 0 &&
      std::uniform_real_distribution<double>(0, 1)(rng_) < options_.fault_rate) {
    const std::vector<Fault> all(kAllFaults.begin(), kAllFaults.end());
    const std::vector<Fault>& kinds = options_.rate_faults.empty() ? all : options_.rate_faults;
    return kinds[std::uniform_int_distribution<std::size_t>(0, kinds.size() - 1)(rng_)];
  }
  return Fault::kNone;
}

bool Simulator::overrun() {
  if (pending() < kMaxBacklogBytes) return false;
  ++counters_.unheard;
  return true;
}

Clock::time_point Simulator::heard_at() const {
  const Clock::time_point at = now();
  if (!options_.pace) return at;
  return at + byte_time() * static_cast<long>(command_raw_.size());
}

void Simulator::queue(const frame::Header& header, const std::vector<unsigned char>& info,
                      Fault fault) {
  ++counters_.answers;
  if (fault != Fault::kNone) ++counters_.faults;
  if (fault == Fault::kNoAnswer) {
    if (trace_) trace_('>', nullptr, 0, fault_name(fault));
    return;
  }
  frame::Header h = header;
  const bool rtn_error = fault == Fault::kRtnError;
  if (rtn_error) h.cid2 = kRtnChecksum;
  if (fault == Fault::kWrongAddress) h.adr = static_cast<std::uint8_t>(h.adr + 1);
  std::vector<unsigned char> bytes;
  frame::encode(h, info.data(), rtn_error ? 0 : info.size(), bytes);
  const std::size_t checksum_at = bytes.size() - 1 - frame::kChecksumChars;
  // What goes ahead of the answer on the line.
  std::vector<unsigned char> ahead;
  switch (fault) {
    case Fault::kBadChecksum:
      bytes[checksum_at + 3] = bytes[checksum_at + 3] == '0' ? '1' : '0';
      break;
    case Fault::kBadLengthChecksum:
      bytes[frame::kPosLength] = bytes[frame::kPosLength] == '0' ? '1' : '0';
      frame::seal(bytes);
      break;
    case Fault::kBadLength:
      replace_hex(bytes, frame::kPosLength, frame::length_field(2 * info.size() + 2), 4);
      frame::seal(bytes);
      break;
    case Fault::kNoise: {
      const unsigned char noise[] = {0x00, 0xFF, '0', 'A', frame::kEoi, 0x55, ' ', 0x80};
      const auto n = std::uniform_int_distribution<std::size_t>(1, std::size(noise))(rng_);
      ahead.assign(noise, noise + n);
      break;
    }
    case Fault::kStrayBurst:
      ahead = {frame::kSoi, '2', '0', frame::kEoi};
      break;
    case Fault::kForeignFirst: {
      // Another unit's answer, whose payload would show if it were taken.
      std::vector<unsigned char> other = info;
      for (std::size_t k = 1; k < other.size(); ++k)
        other[k] = static_cast<unsigned char>(~other[k]);
      frame::Header foreign = h;
      foreign.adr = static_cast<std::uint8_t>(h.adr + 1);
      frame::encode(foreign, other.data(), other.size(), ahead);
      break;
    }
    case Fault::kEcho:
      ahead = command_raw_;
      break;
    default:
      break;
  }
  if (trace_) {
    std::vector<unsigned char> shown = ahead;
    shown.insert(shown.end(), bytes.begin(), bytes.end());
    trace_('>', shown.data(), shown.size(), fault == Fault::kNone ? "ok" : fault_name(fault));
  }

  // A line's echo comes back as the command goes out; the unit answers once
  // it has heard the whole command.
  Clock::time_point at = heard_at();
  if (fault == Fault::kEcho)
    out_.push_back(Chunk{std::move(ahead), now()});
  else if (!ahead.empty())
    out_.push_back(Chunk{std::move(ahead), at});
  if (fault == Fault::kDelayed) at += std::chrono::milliseconds(options_.delay_ms);
  if (fault == Fault::kLate) at += std::chrono::milliseconds(options_.late_ms);
  if (fault == Fault::kDuplicate) {
    out_.push_back(Chunk{bytes, at});
    // The copy goes first; the answer itself follows once the copy has
    // left the line and the gap has passed.
    if (options_.duplicate_gap_ms > 0)
      at += std::chrono::duration_cast<Clock::duration>(byte_time() *
                                                        static_cast<long>(bytes.size())) +
            std::chrono::milliseconds(options_.duplicate_gap_ms);
  }

  // Bytes [from, to) at `when`, one chunk or pieces `gap` apart of at most
  // `piece` bytes (0: random up to split_max_bytes).
  const auto pieces = [&](std::size_t from, std::size_t to, std::size_t piece,
                          std::chrono::milliseconds gap) {
    while (from < to) {
      const std::size_t n = piece != 0
                                ? piece
                                : std::uniform_int_distribution<std::size_t>(
                                      1, static_cast<std::size_t>(options_.split_max_bytes))(rng_);
      const std::size_t end = std::min(to, from + n);
      out_.push_back(Chunk{std::vector<unsigned char>(bytes.begin() + static_cast<long>(from),
                                                      bytes.begin() + static_cast<long>(end)),
                           at});
      at += gap;
      from = end;
    }
  };
  const std::size_t size = bytes.size();
  switch (fault) {
    case Fault::kSplit:
      pieces(0, size, 0, std::chrono::milliseconds(options_.split_interval_ms));
      break;
    case Fault::kSlowBytes: {
      const std::size_t slow = std::min(size, static_cast<std::size_t>(options_.slow_bytes));
      pieces(0, slow, 1, std::chrono::milliseconds(options_.slow_byte_ms));
      pieces(slow, size, size, {});
      break;
    }
    case Fault::kTrickle: {
      const std::size_t head = frame::kPosInfo;
      const std::size_t slow =
          std::min(size, head + static_cast<std::size_t>(options_.trickle_chars));
      const auto gap = std::chrono::milliseconds(options_.trickle_ms);
      pieces(0, head, head, gap);
      pieces(head, slow, 1, gap);
      pieces(slow, size, size, {});
      break;
    }
    default:
      out_.push_back(Chunk{std::move(bytes), at});
      break;
  }
}

std::optional<Clock::time_point> Simulator::next_deadline() const {
  if (out_.empty()) return std::nullopt;
  Clock::time_point due = out_.front().not_before;
  if (options_.pace) due = std::max(due, next_byte_at_);
  if (retry_at_) due = std::max(due, *retry_at_);
  return due;
}

void Simulator::on_timer(Clock::time_point now_at) { flush_due(now_at); }

void Simulator::flush_due(Clock::time_point now_at) {
  if (retry_at_ && now_at < *retry_at_) return;
  retry_at_.reset();
  while (!out_.empty() && out_fd_ >= 0) {
    Chunk& chunk = out_.front();
    if (now_at < chunk.not_before) return;
    std::size_t n = chunk.bytes.size() - out_offset_;
    Clock::time_point start = std::max(chunk.not_before, next_byte_at_);
    if (options_.pace) {
      if (now_at < start) return;
      // Every byte whose time on the line has come, so the schedule holds
      // however late the loop calls.
      n = std::min<std::size_t>(n, static_cast<std::size_t>((now_at - start) / byte_time()) + 1);
    }
    const ssize_t written = ::write(out_fd_, chunk.bytes.data() + out_offset_, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      retry_at_ = now_at + std::chrono::milliseconds(5);  // the line is full, or gone
      return;
    }
    const auto sent = static_cast<std::size_t>(written);
    next_byte_at_ = (options_.pace ? start : now_at) + byte_time() * static_cast<long>(sent);
    out_offset_ += sent;
    if (out_offset_ < chunk.bytes.size()) continue;
    out_.erase(out_.begin());
    out_offset_ = 0;
  }
}

}  // namespace nxr_sim
