// Test fixture: what the NXR's interface fixes, written out once for the
// tests and the long runs, apart from the device's own tables so that a
// fault in those shows: the eleven signal names in record order and the 25
// commands of a round.
#pragma once

#include <array>

namespace ryv::testing {

inline constexpr std::array<const char*, 11> kNxrSignalNames = {
    "in_va",  "in_vb",  "in_vc",  "out_va", "out_vb", "out_vc",
    "out_ia", "out_ib", "out_ic", "dc_v",   "dc_v2"};

// A command of a round: its code and data byte (-1: none).
struct RoundCommand {
  int code, index;
  bool operator==(const RoundCommand&) const = default;
};
inline constexpr std::array<RoundCommand, 25> kNxrRoundCommands = {{
    {0x41, -1}, {0x43, -1}, {0x44, -1}, {0xE1, 0},  {0xE1, 1}, {0xE1, 2}, {0xE1, 3},
    {0xE1, 4},  {0xE1, 5},  {0xE1, 6},  {0xE1, 7},  {0xE1, 8}, {0xE1, 9}, {0xE1, 10},
    {0xE2, 0},  {0xE2, 1},  {0xE2, 2},  {0xE2, 3},  {0xE2, 4}, {0xE2, 5}, {0xE2, 6},
    {0xE2, 7},  {0xE2, 8},  {0xE2, 9},  {0xE2, 10},
}};

}  // namespace ryv::testing
