// The read pacing's memory of a device's commands, many of them and in any
// order: what one command's answers were like is never another's, and the
// memory is bounded.
#include "host/read_pacing.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "line/frame_codec.h"

namespace {

using Clock = ReadPacing::Clock;
using Bytes = std::vector<unsigned char>;

// A character at 9600 bit/s, 8N1.
constexpr auto kCharTime = std::chrono::nanoseconds(1000000000L * 10 / 9600);

// The frame of the `n`th distinct command.
Bytes command(int n) {
  Bytes frame;
  const auto index = static_cast<unsigned char>(n);
  ryv::frame::encode({.cid2 = static_cast<std::uint8_t>(0xE1 + n / 256)}, &index, 1, frame);
  return frame;
}

// The `n`th command answers with `chars` characters, byte for byte the
// answer before it when `alike`.
void answer(ReadPacing& pacing, int n, std::size_t chars, bool alike = false) {
  pacing.command_written(command(n));
  pacing.answer_taken(command(n), chars, alike, Clock::time_point{}, true, std::nullopt);
}

// After the `n`th command, how long after a read that found two characters
// of its answer the rest is due.
Clock::duration rest_after_two(ReadPacing& pacing, int n) {
  pacing.command_written(command(n));
  const Clock::time_point read_at{};
  pacing.frame_in_progress(read_at, 2, 0, kCharTime);
  return *pacing.rest_due() - read_at;
}

// The rest of an answer of `chars` characters, two of them in, and one
// character more for when the last counts as arrived.
Clock::duration rest_of(std::size_t chars) { return kCharTime * static_cast<long>(chars - 2 + 1); }

TEST(ReadPacing, EachCommandIsPacedByItsOwnAnswersInAnyOrder) {
  constexpr int kCommands = 40;
  ReadPacing pacing;
  for (int n = 0; n < kCommands; ++n) answer(pacing, n, 20 + 2 * n, n % 3 == 0);
  const struct {
    const char* name;
    std::vector<int> order;
  } rows[] = {
      {"the round's order", {0, 1, 2, 3, 4, 5, 36, 37, 38, 39, 0}},
      {"backwards", {39, 38, 37, 2, 1, 0}},
      {"skipping about", {7, 30, 7, 8, 19, 0, 39, 21}},
  };
  for (const auto& row : rows)
    for (const int n : row.order) {
      EXPECT_EQ(rest_after_two(pacing, n), rest_of(20 + 2 * n)) << row.name << ", " << n;
      EXPECT_EQ(pacing.answered_alike_before(), std::optional<bool>(n % 3 == 0))
          << row.name << ", " << n;
    }
  // A command not answered yet: the end of the header tells the size.
  EXPECT_EQ(rest_after_two(pacing, kCommands), rest_of(ryv::frame::kPosInfo));
  EXPECT_EQ(pacing.answered_alike_before(), std::nullopt);
}

TEST(ReadPacing, PastItsLimitOfDistinctCommandsTheMemoryStartsAfresh) {
  constexpr int kLimit = static_cast<int>(ReadPacing::kMaxLearnedCommands);
  ReadPacing pacing;
  for (int n = 0; n < kLimit; ++n) answer(pacing, n, 100);
  EXPECT_EQ(rest_after_two(pacing, 0), rest_of(100));  // all of them still known
  EXPECT_EQ(rest_after_two(pacing, kLimit - 1), rest_of(100));
  answer(pacing, kLimit, 60);
  EXPECT_EQ(rest_after_two(pacing, kLimit), rest_of(60));
  EXPECT_EQ(rest_after_two(pacing, 0), rest_of(ryv::frame::kPosInfo));
  EXPECT_EQ(rest_after_two(pacing, kLimit - 1), rest_of(ryv::frame::kPosInfo));
}

}  // namespace
