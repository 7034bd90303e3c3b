// Reliability: the whole system run for long, under faults and crashes.
//
// reliability/ owns the two long-running checks of the host, the NXR
// plug-in and the UPS simulator together: the fault-injection soak
// (soak.cpp, the program ryv-soak) and the crash-durability test
// (crash_test.cpp, the program ryv-crash-test). This header holds what both
// know of the scenario they run: a tagged scenario, in which every step
// marks every byte of the record that it shows, so that a stored record can
// be traced back to one step, or found to mix several. Its tables come in
// two forms (Tables).
//
// Threads: the caller's.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/json.h>

#include "line/le_bytes.h"
#include "nxr/nxr_data.h"
#include "testing/nxr_lists.h"
#include "testing/scratch_dir.h"

namespace ryv::reliability {

// The status items the tagged scenario sets, with the value that sets each
// item's rule: every other status rule must stay clear all along.
struct StatusAlarm {
  const char* key;     // the rule's signal key
  std::size_t offset;  // record offset of the status byte
  std::uint8_t code;
  int step;  // the step of the scenario that shows it
};
inline constexpr StatusAlarm kScenarioAlarms[] = {
    {"NXR_2", 83, 240, 1},
    {"NXR_1", 82, 3, 3},
    {"NXR_7", 87, 241, 3},
    {"NXR_6", 87, 240, 4},
};
inline constexpr int kScenarioSteps = 6;

constexpr std::size_t kStatusAt = offsetof(NXR_Data_t, block44);
constexpr std::size_t kE1At = offsetof(NXR_Data_t, table_e1);
constexpr std::size_t kE2At = offsetof(NXR_Data_t, table_e2);
constexpr std::size_t kStatusBytes = 100;
constexpr std::size_t kSignalCount = 11;
// Record offsets of the eleven float signals, in scenario order.
inline constexpr std::array<std::size_t, kSignalCount> kSignalAt = {
    nxr_offset::kInVa,  nxr_offset::kInVb,  nxr_offset::kInVc,  nxr_offset::kOutVa,
    nxr_offset::kOutVb, nxr_offset::kOutVc, nxr_offset::kOutIa, nxr_offset::kOutIb,
    nxr_offset::kOutIc, nxr_offset::kDcV,   nxr_offset::kDcV2};
inline constexpr const auto& kSignalNames = ryv::testing::kNxrSignalNames;
static_assert(kSignalNames.size() == kSignalCount);

// The two forms of the scenario's 0xE1 and 0xE2 tables. In `distinct`
// every entry of a table differs from the others, so that an answer stored
// in another entry's slot shows anywhere. In `repeating` most consecutive
// entries are alike, as on a unit (an empty alarm history answers the same
// entry again and again), so that the transport has to tell a repeated
// entry's own answer from a duplicate of the one before; an answer taken
// for the wrong entry shows only at a boundary between unlike entries.
enum class Tables { distinct, repeating };

// The layout of each form, by table: how many leading entries differ from
// each other and from the rest; the entries after them are all alike. Each
// byte carries its step's tag all the same, so that a record mixing steps
// shows in either form.
struct TableLayout {
  Tables tables;
  const char* name;
  std::size_t e1_distinct;
  std::size_t e2_distinct;
};
inline constexpr TableLayout kTableLayouts[] = {
    {Tables::distinct, "distinct", kNxrE1Entries, kNxrE2Entries},
    {Tables::repeating, "repeating", 3, 0},
};
inline constexpr const TableLayout& table_layout(Tables tables) {
  return kTableLayouts[static_cast<std::size_t>(tables)];
}
static_assert(table_layout(Tables::distinct).tables == Tables::distinct);
static_assert(table_layout(Tables::repeating).tables == Tables::repeating);

// What step `step` shows. Signal i is 100 + 10 step + i; status bytes are
// 0x10 + step unless an alarm of the step sets them; every byte of table
// entry i is 0x40 + step + k (0xE1) or 0x80 + step + k (0xE2), where k is
// i, or the layout's count of distinct entries when i is past it.
inline float tag_signal(int step, std::size_t i) {
  return static_cast<float>(100 + 10 * step) + static_cast<float>(i);
}
inline std::uint8_t tag_status(int step, std::size_t index) {
  for (const StatusAlarm& a : kScenarioAlarms)
    if (a.step == step && a.offset == kStatusAt + index) return a.code;
  return static_cast<std::uint8_t>(0x10 + step);
}
inline std::uint8_t tag_e1(int step, std::size_t entry, Tables tables = Tables::distinct) {
  const std::size_t k = std::min(entry, table_layout(tables).e1_distinct);
  return static_cast<std::uint8_t>(0x40 + step + static_cast<int>(k));
}
inline std::uint8_t tag_e2(int step, std::size_t entry, Tables tables = Tables::distinct) {
  const std::size_t k = std::min(entry, table_layout(tables).e2_distinct);
  return static_cast<std::uint8_t>(0x80 + step + static_cast<int>(k));
}

// `count` bytes of value `byte`, in hex.
inline std::string hex_run(std::uint8_t byte, std::size_t count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// The scenario in the simulator's JSON form: kScenarioSteps steps, each held
// for `hold_rounds` rounds, looping, with tables of the form `tables`.
inline Json::Value tagged_scenario(int hold_rounds, Tables tables = Tables::distinct) {
  Json::Value doc;
  doc["loop"] = true;
  for (int step = 0; step < kScenarioSteps; ++step) {
    Json::Value s;
    s["hold_rounds"] = hold_rounds;
    for (std::size_t i = 0; i < kSignalCount; ++i)
      s["signals"][kSignalNames[i]] = static_cast<double>(tag_signal(step, i));
    for (std::size_t j = 0; j < kStatusBytes; ++j)
      s["status"][std::to_string(j)] = tag_status(step, j);
    for (std::size_t i = 0; i < kNxrE1Entries; ++i)
      s["e1"][std::to_string(i)] = hex_run(tag_e1(step, i, tables), kNxrE1EntrySize);
    for (std::size_t i = 0; i < kNxrE2Entries; ++i)
      s["e2"][std::to_string(i)] = hex_run(tag_e2(step, i, tables), kNxrE2EntrySize);
    doc["steps"].append(s);
  }
  return doc;
}

// The step whose content fills the whole record (the 0x43 block, which the
// simulator does not take from its scenario, aside), or nullopt when the
// record is not one step's: a mixture of rounds, or not of this scenario
// with tables of the form `tables`.
inline std::optional<int> record_step(const unsigned char* record,
                                      Tables tables = Tables::distinct) {
  const float first = get_le_float(record + kSignalAt[0]);
  if (!(first >= 100 && first < static_cast<float>(100 + 10 * kScenarioSteps))) return std::nullopt;
  const int step = static_cast<int>(first - 100) / 10;
  for (std::size_t i = 0; i < kSignalCount; ++i)
    if (get_le_float(record + kSignalAt[i]) != tag_signal(step, i)) return std::nullopt;
  for (std::size_t j = 0; j < kStatusBytes; ++j)
    if (record[kStatusAt + j] != tag_status(step, j)) return std::nullopt;
  for (std::size_t i = 0; i < kNxrE1Entries; ++i)
    for (std::size_t j = 0; j < kNxrE1EntrySize; ++j)
      if (record[kE1At + i * kNxrE1EntrySize + j] != tag_e1(step, i, tables)) return std::nullopt;
  for (std::size_t i = 0; i < kNxrE2Entries; ++i)
    for (std::size_t j = 0; j < kNxrE2EntrySize; ++j)
      if (record[kE2At + i * kNxrE2EntrySize + j] != tag_e2(step, i, tables)) return std::nullopt;
  return step;
}

// The folder a run works in: a new temporary one, removed at the end, or
// `keep` (emptied first) when it is to be kept.
class WorkDir {
 public:
  WorkDir(const std::string& keep, const std::string& prefix) {
    namespace fs = std::filesystem;
    if (keep.empty()) {
      scratch_.emplace(prefix);
      path_ = scratch_->path();
      return;
    }
    path_ = fs::absolute(keep);
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::optional<ryv::testing::ScratchDir> scratch_;
  std::filesystem::path path_;
};

}  // namespace ryv::reliability
