// How a device's record is read: its named float signals and its one-byte
// status items. A device's tables of these are the one description of its
// record, used by the device itself and by the host's screens and listings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ryv {

// A little-endian float32 at a record offset.
struct SignalField {
  std::string_view name;
  std::string_view unit;
  std::size_t offset;
  std::string_view gloss;  // a short English name, for people
};

// A status byte that is "set" when it holds `code`, reported under `key`.
struct StatusItem {
  const char* key;
  const char* alarm_id;
  const char* first_text;
  const char* second_text;
  std::size_t offset;
  std::uint8_t code;
  std::uint16_t instance;  // kInstanceFromRuleSeq: the round's rule_seq, then incremented
  std::string_view gloss;  // a short English reading, for people
};

constexpr std::uint16_t kInstanceFromRuleSeq = 0;

}  // namespace ryv
