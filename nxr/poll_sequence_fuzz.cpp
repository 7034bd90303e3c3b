// Fuzz target: the poll path. Arbitrary sequences of decoded answers, with
// any length value and content, go into a real NXR through
// process_payload(), mixed with round starts and with the transport's
// current command set to any value.
//
// Each step is checked against a model of the round written here from the
// answer table, not taken from the device's own table:
//   - a rejected answer changes no byte of the device object and sends
//     nothing;
//   - an accepted answer changes the record only where its payload belongs,
//     and outside the record only the transport's state, fail_count and
//     block_index_;
//   - block_index_ never exceeds 11;
//   - guard bytes on both sides of the object stay intact.
//
// Input: a sequence of steps, each led by one byte:
//   op % 8 == 0   RefreshStatus()
//   op % 8 == 1   current_cmd := next byte
//   otherwise     an answer: length value L (2 bytes, least significant
//                 first), then the frame's bytes after its header (the data
//                 flag and payload) as far as the input holds them; the rest
//                 of the L/2 INFO bytes are a pattern.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/host_services.h"
#include "line/le_bytes.h"
#include "nxr/nxr.h"

namespace {

constexpr std::size_t kHeader = 6;     // decoded VER ADR CID1 RTN LENID(2)
constexpr std::size_t kPayloadAt = 7;  // after the data flag
constexpr std::size_t kGuard = 64;
constexpr unsigned char kGuardByte = 0xA5;

// What the host was asked for: commands sent, records published.
class CountingServices : public ryv::HostServices {
 public:
  void command(PMBusProtocol& /*dev*/, unsigned char cid1, unsigned char cid2,
               const unsigned char* info, int n) override {
    ++commands;
    last_cid1 = cid1;
    last_cid2 = cid2;
    last_info.assign(info, info + n);
  }
  bool publish(RyvVDevice& /*dev*/, int /*id*/, const unsigned char* /*bytes*/, unsigned long len,
               bool /*flag*/) override {
    ++publishes;
    FUZZ_REQUIRE(len == sizeof(NXR_Data_t));
    return true;
  }

  unsigned long commands = 0, publishes = 0;
  unsigned char last_cid1 = 0, last_cid2 = 0;
  std::vector<unsigned char> last_info;
};

// What one answer must do, from the protocol's answer table.
struct Expected {
  bool stores = false;        // otherwise no byte of the object changes
  int result = 0;             // -1: either (an answer after the last entry of a series)
  std::size_t at = 0, n = 0;  // record bytes stored
  bool round_done = false;
  int next_cmd = 0, next_index = 0;    // current_cmd and block_index_ afterwards
  int sent_cmd = -1, sent_index = -1;  // command sent and its data byte; -1 for none
};

Expected model(int cmd, int index, unsigned len) {
  Expected e;  // rejected
  auto store = [&e](std::size_t at, std::size_t n, int next_cmd, int next_index, int sent_index) {
    e.stores = true;
    e.result = 1;
    e.at = at;
    e.n = n;
    e.next_cmd = e.sent_cmd = next_cmd;
    e.next_index = next_index;
    e.sent_index = sent_index;
  };
  const std::size_t n = len / 2 - 1;
  const auto i = static_cast<std::size_t>(index);
  switch (cmd) {
    case 0x41:
      if (len == 104) store(4, 51, 0x43, index, -1);
      break;
    case 0x43:
      if (len == 52 || len == 56 || len == 60) store(55, n, 0x44, index, -1);
      break;
    case 0x44:
      if (len >= 186 && len <= 202) store(82, n, 0xE1, 0, 0);
      break;
    case 0xE1:
      if (index > 10)
        e.result = -1;
      else if (len == 118 && index < 10)
        store(182 + 58 * i, 58, 0xE1, index + 1, index + 1);
      else if (len == 118)
        store(182 + 58 * i, 58, 0xE2, 0, 0);
      break;
    case 0xE2:
      if (index > 10) {
        e.result = -1;
      } else if (len == 150) {
        store(820 + 74 * i, 74, 0xE2, index + 1, index + 1);
        if (index == 10) {
          e.result = 0;
          e.round_done = true;
          e.sent_cmd = e.sent_index = -1;
        }
      }
      break;
    default:
      e.result = 1;  // nothing awaited
      break;
  }
  if (!e.stores) {
    e.next_cmd = cmd;
    e.next_index = index;
  }
  return e;
}

// An NXR between guard bytes, so a write next to the object shows even in a
// build without the address sanitizer.
class GuardedNxr {
 public:
  GuardedNxr() : arena_(new (std::align_val_t{alignof(NXR)}) unsigned char[kSize]) {
    std::memset(arena_, kGuardByte, kSize);
    dev_ = new (arena_ + kGuard) NXR();
  }
  ~GuardedNxr() {
    dev_->~NXR();
    ::operator delete[](arena_, std::align_val_t{alignof(NXR)});
  }
  GuardedNxr(const GuardedNxr&) = delete;
  GuardedNxr& operator=(const GuardedNxr&) = delete;

  NXR& dev() { return *dev_; }
  const unsigned char* object() const { return arena_ + kGuard; }
  void check_guards() const {
    for (std::size_t k = 0; k < kGuard; ++k) {
      FUZZ_REQUIRE(arena_[k] == kGuardByte);
      FUZZ_REQUIRE(arena_[kGuard + sizeof(NXR) + k] == kGuardByte);
    }
  }

 private:
  static constexpr std::size_t kSize = kGuard + sizeof(NXR) + kGuard;
  static_assert(kGuard % alignof(NXR) == 0);
  unsigned char* arena_;
  NXR* dev_;
};

std::size_t offset_in(const NXR& dev, const void* member) {
  return static_cast<std::size_t>(static_cast<const unsigned char*>(member) -
                                  reinterpret_cast<const unsigned char*>(&dev));
}

// Byte ranges [first, second) of the object that an accepted answer must
// leave as they were: all but the record, the transport's own state (from
// its first member up to the record), fail_count and block_index_.
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

Ranges fixed_ranges(const NXR& dev) {
  Ranges changeable = {
      {offset_in(dev, &dev.rx_frame), offset_in(dev, &dev.data_) + sizeof dev.data_},
      {offset_in(dev, &dev.fail_count), offset_in(dev, &dev.fail_count) + sizeof dev.fail_count},
      {offset_in(dev, &dev.block_index_),
       offset_in(dev, &dev.block_index_) + sizeof dev.block_index_},
  };
  std::sort(changeable.begin(), changeable.end());
  Ranges fixed;
  std::size_t from = 0;
  for (const auto& [first, last] : changeable) {
    if (first > from) fixed.emplace_back(from, first);
    from = std::max(from, last);
  }
  fixed.emplace_back(from, sizeof(NXR));
  return fixed;
}

bool same(const unsigned char* a, const unsigned char* b, std::size_t first, std::size_t last) {
  return first >= last || std::memcmp(a + first, b + first, last - first) == 0;
}

void answer(GuardedNxr& guarded, CountingServices& services, ryv::fuzz::Input& input,
            const Ranges& fixed) {
  NXR& dev = guarded.dev();
  const unsigned len = input.u16();
  // As the transport hands it over: the buffer holds exactly the L/2 INFO
  // bytes the length value announces, so a read past them is caught.
  std::vector<unsigned char> frame(kHeader + len / 2);
  ryv::put_le(frame.data() + 4, len, 2);
  const std::vector<std::uint8_t> given = input.bytes(frame.size() - kHeader);
  std::copy(given.begin(), given.end(), frame.begin() + kHeader);
  for (std::size_t k = kHeader + given.size(); k < frame.size(); ++k)
    frame[k] = static_cast<unsigned char>(k * 7 + 1);
  dev.rx_frame = frame.data();

  const Expected e = model(dev.current_cmd, dev.block_index_, len);
  const std::vector<unsigned char> before(guarded.object(), guarded.object() + sizeof(NXR));
  const unsigned long commands = services.commands, publishes = services.publishes;

  const int result = dev.process_payload();

  guarded.check_guards();
  FUZZ_REQUIRE(dev.block_index_ <= 11);
  FUZZ_REQUIRE(e.result < 0 ? result == 0 || result == 1 : result == e.result);
  const unsigned char* after = guarded.object();
  if (!e.stores) {
    FUZZ_REQUIRE(std::memcmp(before.data(), after, sizeof(NXR)) == 0);
    FUZZ_REQUIRE(services.commands == commands && services.publishes == publishes);
    return;
  }
  FUZZ_REQUIRE(services.publishes == publishes + (e.round_done ? 1 : 0));
  FUZZ_REQUIRE(dev.current_cmd == e.next_cmd);
  FUZZ_REQUIRE(dev.block_index_ == e.next_index);
  FUZZ_REQUIRE(services.commands == commands + (e.sent_cmd >= 0 ? 1 : 0));
  if (e.sent_cmd >= 0) {
    FUZZ_REQUIRE(services.last_cid1 == 0x2A && services.last_cid2 == e.sent_cmd);
    if (e.sent_index >= 0)
      FUZZ_REQUIRE(services.last_info ==
                   std::vector<unsigned char>{static_cast<unsigned char>(e.sent_index)});
    else
      FUZZ_REQUIRE(services.last_info.empty());
  }

  // The record: the payload where it belongs, every other byte as it was
  // (the round stamp aside when the round completed).
  const unsigned char* record_before = before.data() + offset_in(dev, &dev.data_);
  const unsigned char* record = after + offset_in(dev, &dev.data_);
  const std::size_t end = e.round_done ? offsetof(NXR_Data_t, round_stamp) : sizeof(NXR_Data_t);
  FUZZ_REQUIRE(same(record, record_before, 0, e.at));
  FUZZ_REQUIRE(std::memcmp(record + e.at, frame.data() + kPayloadAt, e.n) == 0);
  FUZZ_REQUIRE(same(record, record_before, e.at + e.n, end));
  // Round completion changes host state all over the object; before it,
  // nothing outside the record and the allowed members may change.
  if (e.round_done) return;
  for (const auto& [first, last] : fixed) FUZZ_REQUIRE(same(after, before.data(), first, last));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ryv::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CountingServices services;
  GuardedNxr guarded;
  NXR& dev = guarded.dev();
  dev.set_services(&services);
  const Ranges fixed = fixed_ranges(dev);

  ryv::fuzz::Input input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    if (op % 8 == 0) {
      FUZZ_REQUIRE(dev.RefreshStatus() == 1);
      FUZZ_REQUIRE(dev.current_cmd == 0x41 && services.last_cid2 == 0x41);
    } else if (op % 8 == 1) {
      dev.current_cmd = input.byte();
    } else {
      answer(guarded, services, input, fixed);
    }
    guarded.check_guards();
  }
  dev.set_services(nullptr);
  return 0;
}
