// The poll round, driven answer by answer as the transport drives it, and
// observed through the record and the host calls it makes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "nxr/nxr.h"
#include "testing/captured_stdout.h"
#include "testing/recording_services.h"

namespace {

using ryv::testing::Call;
using ryv::testing::CapturedStdout;
using ryv::testing::RecordingServices;
using ::testing::ElementsAre;

// The value -1 lies outside the entry indices 0..10, so a command without a data byte stays
// distinct from entry 0 of a series, whose data byte is 0.
constexpr int kNoData = -1;
// First record byte behind the 0xE2 table: 820 + 74 * 11 = 1634. Comparisons after a completed
// round stop here, because completion changes the round stamp that follows.
constexpr std::size_t kStampAt = 1634;

// One exchange of a round as the UPS sees it: the command, its data byte,
// an accepted answer length and where that answer's payload belongs.
struct Exchange {
  unsigned char code;
  int data;
  unsigned len;
  std::size_t offset;
};

// The position in this list equals the number of answers accepted before that exchange. The tests
// count on it: 3 awaits 0xE1 entry 0, 13 its entry 10, 14 awaits 0xE2 entry 0, and 24 is the last
// exchange. 0x43 and 0x44 use their longest accepted lengths, so the overlap at 82..83 occurs.
std::vector<Exchange> round_exchanges() {
  std::vector<Exchange> round = {
      {0x41, kNoData, 104, 4}, {0x43, kNoData, 60, 55}, {0x44, kNoData, 202, 82}};
  for (int i = 0; i <= 10; ++i) round.push_back({0xE1, i, 118, 182 + 58 * std::size_t(i)});
  for (int i = 0; i <= 10; ++i) round.push_back({0xE2, i, 150, 820 + 74 * std::size_t(i)});
  return round;
}

// The len/2 - 1 payload bytes of an answer; none for a length below 2.
std::vector<unsigned char> payload(unsigned len, unsigned seed) {
  // The arithmetic is unsigned, so for len 0 or 1 the expression len / 2 - 1 would wrap to a huge
  // size. An odd length gives the same size as the even one below it: 187 and 186 both give 92.
  std::vector<unsigned char> bytes(len < 2 ? 0 : len / 2 - 1);
  // Both factors are odd, so bytes do not repeat within 256 positions, and two seeds below 256
  // differ at every position. Seed 0 starts 1, 14, 27 and seed 1 starts 30, 43, 56, so a shifted
  // or misplaced payload shows.
  for (std::size_t k = 0; k < bytes.size(); ++k)
    bytes[k] = static_cast<unsigned char>(seed * 29 + k * 13 + 1);
  return bytes;
}

// A device bound to recording host services, fed answers through rx_frame.
template <class Device = NXR>
struct Rig {
  Rig() { dev.set_services(&host); }

  // An answer with length value `len` and the payload of `seed`.
  int answer(unsigned len, unsigned seed) {
    const auto body = payload(len, seed);
    // Bytes 0..3 and 6 are the transport's; they hold noise here.
    frame = {0x21,
             0x01,
             0x2A,
             0x00,
             static_cast<unsigned char>(len & 0xFF),
             static_cast<unsigned char>(len >> 8),
             0x5A};
    frame.insert(frame.end(), body.begin(), body.end());
    // A copy that runs past the payload would carry 0xEE into the record and fail the comparison.
    frame.insert(frame.end(), {0xEE, 0xEE, 0x0D});  // checksum and end, unread
    // Set after the inserts, since they may move the vector's storage. The frame is a member, so
    // the pointer stays valid after the call, until the next answer rebuilds it.
    dev.rx_frame = frame.data();
    return dev.process_payload();
  }

  // Starts a round and accepts its first `n` answers.
  void play(std::size_t n) {
    const auto round = round_exchanges();
    dev.RefreshStatus();
    const CapturedStdout quiet;  // round completion logs a line
    // Results are not checked here. The exchange number is the seed, as in the full-round test. n
    // may be at most 25, because round[e] is not range-checked; 25 completes the round.
    for (std::size_t e = 0; e < n; ++e) answer(round[e].len, unsigned(e));
  }

  std::vector<unsigned char> record() const {
    return {dev.record_bytes(), dev.record_bytes() + sizeof(NXR_Data_t)};
  }

  // Declared before dev, so it is destroyed after it and the device's services pointer stays valid
  // through the device's destructor.
  RecordingServices host;
  Device dev;
  std::vector<unsigned char> frame;
};

TEST(PollRound, FullRoundSendsEveryCommandStoresEveryPayloadAndCompletesOnce) {
  Rig<> rig;
  const auto round = round_exchanges();
  ASSERT_EQ(rig.dev.RefreshStatus(), 1);
  std::vector<int> results, fail_counts;
  {
    const CapturedStdout quiet;  // round completion logs a line
    for (std::size_t e = 0; e < round.size(); ++e) {
      // Set anew before each answer, so every 0 collected below was written by that very answer
      // and is not left over from an earlier one.
      rig.dev.fail_count = 3;
      results.push_back(rig.answer(round[e].len, unsigned(e)));
      fail_counts.push_back(rig.dev.fail_count);
    }
  }

  // The first 24 answers each send a further command and return 1; the last one completes the
  // round and returns 0.
  std::vector<int> expected_results(24, 1);
  expected_results.push_back(0);
  EXPECT_EQ(results, expected_results);
  EXPECT_EQ(fail_counts, std::vector<int>(25, 0));

  // RefreshStatus sends the first command and each of the first 24 answers sends the next, which
  // makes 25.
  const auto commands = rig.host.of("command");
  ASSERT_EQ(commands.size(), round.size());
  for (std::size_t e = 0; e < round.size(); ++e) {
    EXPECT_EQ(commands[e].cid1, 0x2A) << e;
    EXPECT_EQ(commands[e].cid2, round[e].code) << e;
    std::vector<unsigned char> data;
    if (round[e].data != kNoData) data.push_back(static_cast<unsigned char>(round[e].data));
    EXPECT_EQ(commands[e].bytes, data) << e;
  }

  // In exchange order, so the 0x44 payload overwrites the two bytes that the
  // 29-byte 0x43 payload put at 82 and 83.
  std::vector<unsigned char> expected(sizeof(NXR_Data_t), 0);
  for (std::size_t e = 0; e < round.size(); ++e) {
    const auto body = payload(round[e].len, unsigned(e));
    std::copy(body.begin(), body.end(), expected.begin() + std::ptrdiff_t(round[e].offset));
  }
  const auto record = rig.record();
  EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.begin() + kStampAt),
            std::vector<unsigned char>(expected.begin(), expected.begin() + kStampAt));

  const auto published = rig.host.of("publish");
  ASSERT_EQ(published.size(), 1U);
  // The whole record is compared, stamp included, so publishing must come after the last change to
  // it.
  EXPECT_EQ(published[0].bytes, record);
  EXPECT_TRUE(rig.dev.data_ready);
  const auto rules = rig.host.of("check_threshold_bool");
  ASSERT_EQ(rules.size(), 24U);
  EXPECT_EQ(rules.back().instance, 1);
  EXPECT_EQ(rig.dev.rule_seq, 2);
  EXPECT_EQ(rig.host.ops().front(), "refresh_status");
  EXPECT_EQ(rig.dev.current_cmd, 0xE2);
  // The index stays one past the last entry, 10, and the command stays 0xE2. A repeated final
  // answer therefore meets the index check instead of being stored again.
  EXPECT_EQ(rig.dev.block_index_, 11);
}

// Counts completions instead of completing, to see the call go through the
// virtual table.
struct CountingNxr : NXR {
  // The base version is not called, so nothing is published. A completion that bypassed the
  // override would show as a publish call and a missing count.
  void RoundDone() override { ++rounds; }
  int rounds = 0;
};

TEST(PollRound, CompletionIsReachedThroughTheVirtualTableOnlyByTheLastAnswer) {
  Rig<CountingNxr> rig;
  rig.play(24);
  EXPECT_EQ(rig.dev.rounds, 0);
  EXPECT_EQ(rig.answer(150, 99), 0);
  EXPECT_EQ(rig.dev.rounds, 1);
  EXPECT_TRUE(rig.host.of("publish").empty());
}

std::string label_of(std::size_t answered, unsigned len) {
  return "after " + std::to_string(answered) + " answers, L " + std::to_string(len);
}

// Everything a rejected answer must leave alone.
struct Snapshot {
  explicit Snapshot(const Rig<>& rig)
      : record(rig.record()),
        current_cmd(rig.dev.current_cmd),
        block_index(rig.dev.block_index_),
        fail_count(rig.dev.fail_count) {}
  std::vector<unsigned char> record;
  int current_cmd;
  std::uint8_t block_index;
  int fail_count;
};

void expect_unchanged(const Snapshot& before, const Rig<>& rig, const std::string& label) {
  EXPECT_EQ(0, std::memcmp(before.record.data(), rig.dev.record_bytes(), before.record.size()))
      << label;
  EXPECT_EQ(rig.dev.current_cmd, before.current_cmd) << label;
  EXPECT_EQ(rig.dev.block_index_, before.block_index) << label;
  EXPECT_EQ(rig.dev.fail_count, before.fail_count) << label;
  // Holds only when no host call was recorded before the answer: clear the host after play(),
  // which records commands. A fresh Rig that was never started needs no clearing.
  EXPECT_TRUE(rig.host.calls.empty()) << label;
}

TEST(PollRound, AnswerOfAWrongLengthIsRejectedAndChangesNothing) {
  struct Case {
    std::size_t answered;  // accepted answers before the rejected one
    unsigned len;
  };
  // The + 256 lengths keep an accepted low byte, so they catch a reader that ignores the high byte
  // of L. 150 after 3 answers and 118 after 14 are each valid for the other series, which shows
  // that the awaited command decides.
  const Case cases[] = {
      {0, 0},    {0, 1},    {0, 103},  {0, 105},  {0, 106},       {0, 104 + 256},  // 0x41
      {1, 48},   {1, 51},   {1, 53},   {1, 54},   {1, 55},        {1, 57},
      {1, 58},   {1, 59},   {1, 61},   {1, 64},   {1, 56 + 256},                    // 0x43
      {2, 0},    {2, 185},  {2, 203},  {2, 204},  {2, 186 + 256},                   // 0x44
      {3, 117},  {3, 119},  {3, 150},  {13, 116}, {13, 120},                        // 0xE1
      {14, 149}, {14, 151}, {14, 118}, {24, 148}, {24, 152},      {24, 150 + 256},  // 0xE2
  };
  for (const Case& c : cases) {
    Rig<> rig;
    rig.play(c.answered);
    // Nonzero, so that a reset to 0 by a rejected answer would show.
    rig.dev.fail_count = 7;
    rig.host.clear();
    const Snapshot before(rig);
    const std::string label = label_of(c.answered, c.len);
    EXPECT_EQ(rig.answer(c.len, 200), 0) << label;
    expect_unchanged(before, rig, label);
  }
}

TEST(PollRound, AcceptedAnswerStoresExactlyItsPayloadAtItsPlace) {
  struct Case {
    std::size_t answered;
    unsigned len;
    std::size_t offset, count;
    int result;
  };
  // The cases take both ends of each length range and the first and last entry of each series: 13
  // answers lead to 182 + 58 * 10 = 762, and 24 lead to 820 + 74 * 10 = 1560, where the result is
  // 0 because the round completes.
  const Case cases[] = {
      {0, 104, 4, 51, 1},   {1, 52, 55, 25, 1},    {1, 56, 55, 27, 1},    {1, 60, 55, 29, 1},
      {2, 186, 82, 92, 1},  {2, 187, 82, 92, 1},   {2, 201, 82, 99, 1},   {2, 202, 82, 100, 1},
      {3, 118, 182, 58, 1}, {13, 118, 762, 58, 1}, {14, 150, 820, 74, 1}, {24, 150, 1560, 74, 0},
  };
  for (const Case& c : cases) {
    Rig<> rig;
    rig.play(c.answered);
    // Earlier contents: a pattern that no payload byte needs to match.
    std::vector<unsigned char> expected(sizeof(NXR_Data_t));
    for (std::size_t i = 0; i < expected.size(); ++i)
      expected[i] = static_cast<unsigned char>(0xC3 ^ (i * 5));
    // Done after play(), so it replaces the payloads stored on the way. Any byte written outside
    // the tested payload then breaks the pattern.
    std::memcpy(rig.dev.record_bytes(), expected.data(), expected.size());
    const auto body = payload(c.len, 77);
    std::copy(body.begin(), body.end(), expected.begin() + std::ptrdiff_t(c.offset));

    const std::string label = label_of(c.answered, c.len);
    // Checks the helper's payload size against the table's count, so a wrong helper cannot make
    // both sides agree.
    ASSERT_EQ(body.size(), c.count) << label;
    const int result = [&] {
      const CapturedStdout quiet;
      return rig.answer(c.len, 77);
    }();
    EXPECT_EQ(result, c.result) << label;
    EXPECT_EQ(0, std::memcmp(rig.dev.record_bytes(), expected.data(), kStampAt)) << label;
    EXPECT_EQ(rig.dev.fail_count, 0) << label;
  }
}

TEST(PollRound, RejectedAnswerInASeriesKeepsTheIndexForTheNextAnswer) {
  Rig<> rig;
  rig.play(3 + 4);  // awaiting 0xE1 entry 4
  // 117 is one short of 118, so the answer is refused and entry 4 stays awaited. The next good
  // answer must land at 182 + 58 * 4 = 414 and request entry 5.
  ASSERT_EQ(rig.answer(117, 1), 0);
  EXPECT_EQ(rig.dev.block_index_, 4);
  rig.host.clear();
  ASSERT_EQ(rig.answer(118, 2), 1);
  const auto body = payload(118, 2);
  EXPECT_EQ(0, std::memcmp(rig.dev.record_bytes() + 182 + 58 * 4, body.data(), body.size()));
  const auto commands = rig.host.of("command");
  ASSERT_EQ(commands.size(), 1U);
  EXPECT_EQ(commands[0].cid2, 0xE1);
  EXPECT_THAT(commands[0].bytes, ElementsAre(5));
}

TEST(PollRound, AnswerPastTheLastEntryOfASeriesIsRejected) {
  struct Case {
    const char* what;
    std::size_t answered;
    int cmd;  // forced into current_cmd, or 0 to keep the round's
    std::uint8_t index;
    unsigned len;
  };
  // Without the index check, 0xE1 entry 11 would land at 182 + 58 * 11 = 820, on top of 0xE2 entry
  // 0, and 0xE2 entry 11 at 1634, behind its table. The lengths are valid ones, so only the index
  // can cause the refusal.
  const Case cases[] = {
      {"late answer after a completed round", 25, 0, 11, 150},
      {"0xE2 entry 11", 14, 0xE2, 11, 150},
      {"0xE2 entry 255", 14, 0xE2, 255, 150},
      {"0xE1 entry 11", 3, 0xE1, 11, 118},
      {"0xE1 entry 200", 3, 0xE1, 200, 118},
  };
  for (const Case& c : cases) {
    Rig<> rig;
    rig.play(c.answered);
    if (c.cmd != 0) rig.dev.current_cmd = c.cmd;
    rig.dev.block_index_ = c.index;
    rig.dev.fail_count = 2;
    rig.host.clear();
    const Snapshot before(rig);
    EXPECT_EQ(rig.answer(c.len, 9), 0) << c.what;
    expect_unchanged(before, rig, c.what);
  }
}

TEST(PollRound, AnswerWhileNoCommandOfOursIsAwaitedIsIgnored) {
  // -31 is 0xE1 read as a signed byte: not one of the codes.
  for (int cmd : {0, 0x2A, 0x42, 0xE3, -31, 0x1E1}) {
    Rig<> rig;
    // The code is compared as a full int: 0x1E1 must not match 0xE1 although their low bytes
    // agree.
    rig.dev.current_cmd = cmd;
    rig.dev.fail_count = 4;
    const Snapshot before(rig);
    // An unawaited answer returns 1, unlike a rejected one, which returns 0. Neither changes
    // anything.
    EXPECT_EQ(rig.answer(104, 5), 1) << cmd;
    expect_unchanged(before, rig, std::to_string(cmd));
  }
}

TEST(PollRound, RefreshStatusRestartsTheRoundFromAnyState) {
  struct Case {
    const char* what;
    std::size_t answered;
    bool started;
    int forced_cmd;
  };
  // started is separate from answered because even play(0) would call RefreshStatus, and two cases
  // need a device that never began a round. 9 answers stop at 0xE1 entry 6, 20 at 0xE2 entry 6.
  const Case cases[] = {
      {"fresh device", 0, false, 0},    {"awaiting 0x43", 1, true, 0},
      {"inside 0xE1", 9, true, 0},      {"inside 0xE2", 20, true, 0},
      {"completed round", 25, true, 0}, {"foreign command", 0, false, 0x99},
  };
  for (const Case& c : cases) {
    Rig<> rig;
    if (c.started) rig.play(c.answered);
    if (c.forced_cmd != 0) rig.dev.current_cmd = c.forced_cmd;
    rig.host.clear();
    const auto record = rig.record();
    EXPECT_EQ(rig.dev.RefreshStatus(), 1) << c.what;
    EXPECT_THAT(rig.host.ops(), ElementsAre("refresh_status", "command")) << c.what;
    const Call sent = rig.host.of("command").at(0);
    EXPECT_EQ(sent.cid1, 0x2A) << c.what;
    EXPECT_EQ(sent.cid2, 0x41) << c.what;
    EXPECT_TRUE(sent.bytes.empty()) << c.what;
    EXPECT_EQ(rig.dev.current_cmd, 0x41) << c.what;
    // A restart keeps the earlier contents; bytes change only as new answers are accepted.
    EXPECT_EQ(rig.record(), record) << c.what;
    // The restarted round must also go on: the 0x41 answer is accepted and 0x43 follows, whatever
    // index the abandoned round left behind.
    EXPECT_EQ(rig.answer(104, 3), 1) << c.what;
    EXPECT_EQ(rig.host.of("command").back().cid2, 0x43) << c.what;
  }
}

}  // namespace
