// Runs of records: every record back byte for byte whichever way it was
// stored, in any order of reading; damaged bytes refused, never read out
// of bounds.
#include "ryvhost/history/record_block.h"

#include <zstd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/history/sqlite_db.h"
#include "testing/record_series.h"

namespace {

using ryv::testing::RecordSeries;
using ryv::testing::RecordSeriesKind;
using ryvhost::RecordBlock;

// What was put into a block, kept apart from it, so that the expected bytes never come from the
// code under test.
struct Saved {
  std::int64_t id, time;
  std::vector<unsigned char> bytes;
};

// Ids start at 10 and step by 3 (10, 13, 16, ...), so that a block which gave back a record's
// index, or assumed ids without gaps, would be caught.
std::vector<Saved> series(RecordSeriesKind kind, std::size_t n) {
  RecordSeries s(kind, 3, 1790000000, 5);
  std::vector<Saved> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = s.next();
    out.push_back({static_cast<std::int64_t>(10 + 3 * i), r.round_time, std::move(r.bytes)});
  }
  return out;
}

// The size is checked first, since the walks index the block by the positions of `saved`. An
// ASSERT leaves this function only: the calling test goes on with its next check.
void expect_holds(RecordBlock& block, const std::vector<Saved>& saved, const std::string& how) {
  ASSERT_EQ(block.size(), saved.size()) << how;
  // Forward, backward and at random: each record whole.
  std::vector<std::size_t> order(saved.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Going backward, each record asked for lies before the one given last, so the block cannot get
  // there by applying further changes alone.
  std::vector<std::size_t> backward(order.rbegin(), order.rend());
  std::vector<std::size_t> shuffled = order;
  // The seed is fixed, so a failure comes back in the same order on the next run.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  for (const auto* walk : {&order, &backward, &shuffled})
    for (const std::size_t k : *walk) {
      ASSERT_EQ(block.record(k), saved[k].bytes) << how << " record " << k;
      ASSERT_EQ(block.id(k), saved[k].id) << how;
      ASSERT_EQ(block.time(k), saved[k].time) << how;
    }
}

// The same records go through the three ways a block comes to be: added one by one, rebuilt from
// the steps add() returned, and decoded from the whole run's frame.
TEST(RecordBlock, EveryRecordComesBackFromItsStepsAndFromItsFrame) {
  for (const auto kind : {RecordSeriesKind::realistic, RecordSeriesKind::distinct}) {
    const std::string name = kind == RecordSeriesKind::realistic ? "realistic" : "distinct";
    const auto saved = series(kind, RecordBlock::kMaxRecords);
    RecordBlock added, from_steps;
    for (const Saved& s : saved) {
      ASSERT_TRUE(added.empty() || added.takes(s.bytes.size(), s.time));
      from_steps.add_step(s.id, s.time, added.add(s.id, s.time, s.bytes));
    }
    // Size and time repeat the last record's and would be taken in a shorter run, so it is the
    // count of 256 that refuses here.
    EXPECT_FALSE(added.takes(saved.back().bytes.size(), saved.back().time)) << "full";
    expect_holds(added, saved, name + ", as added");
    expect_holds(from_steps, saved, name + ", from its steps");
    RecordBlock decoded = RecordBlock::decode(added.encode());
    expect_holds(decoded, saved, name + ", decoded");
    // Equal bytes show that a frame depends on the records held and not on how the block was made.
    EXPECT_EQ(decoded.encode(), added.encode());
  }
}

// A run stays in the order of time, in one record size: a record that does
// not fit starts the next run.
TEST(RecordBlock, TakesOnlyWhatKeepsItsRecordsInOrderAndOfOneSize) {
  RecordBlock block;
  const std::vector<unsigned char> r(10, 1);
  block.add(1, 100, r);
  EXPECT_TRUE(block.takes(10, 100));
  EXPECT_TRUE(block.takes(10, 101));
  EXPECT_FALSE(block.takes(10, 99)) << "the clock set back";
  EXPECT_FALSE(block.takes(11, 101)) << "another size";
  // An empty run has no record size or last time to compare with, so takes() is false and callers
  // test empty() first, as the loop in the test above does.
  EXPECT_FALSE(RecordBlock().takes(10, 100)) << "an empty run is started, not taken into";
}

// The common case stores in a few bytes a record: the readings' last
// digits and the stamp, and the key spread over the run.
TEST(RecordBlock, ARunOfTheUsualSeriesTakesAFewBytesARecord) {
  const auto saved = series(RecordSeriesKind::realistic, RecordBlock::kMaxRecords);
  RecordBlock block;
  for (const Saved& s : saved) block.add(s.id, s.time, s.bytes);
  const double per_record =
      static_cast<double>(block.encode().size()) / static_cast<double>(saved.size());
  // The whole frame is shared out, key included: under 40 bytes for each of 256 records means a
  // frame under 10240 bytes.
  EXPECT_LT(per_record, 40) << "of " << saved.front().bytes.size() << " bytes a record";
}

// Packs bytes into a valid zstd frame, so that what is wrong in them reaches the block's own
// parser instead of being stopped by zstd.
std::vector<unsigned char> frame(const std::vector<unsigned char>& plain) {
  std::vector<unsigned char> out(ZSTD_compressBound(plain.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1));
  return out;
}

TEST(RecordBlock, DamagedBytesAreRefused) {
  // format 1, 2 records of 4 bytes, ids 1 and 2 (zigzag 2, gap 1), times
  // 0 and 0; the key; the second record: one run at 0 of length 1; its byte.
  const std::vector<unsigned char> good = {1, 2, 4, 2, 0, 1, 0, 'k', 'e', 'y', '!', 1, 0, 1, 'K'};
  {
    RecordBlock block = RecordBlock::decode(frame(good));
    // The one run puts 'K' at offset 0 over the key "key!", and the other three bytes carry over.
    EXPECT_EQ(block.record(1), (std::vector<unsigned char>{'K', 'e', 'y', '!'}));
  }
  // Each case is named by what is wrong in it. In the run past the record, 2 bytes at offset 3
  // would end at 5 in a record of 4.
  const struct {
    const char* what;
    std::vector<unsigned char> plain;
  } cases[] = {
      {"another format", {2, 2, 4, 2, 0, 1, 0, 'k', 'e', 'y', '!', 1, 0, 1, 'K'}},
      {"no records", {1, 0, 4, 2, 0}},
      {"more records than a run holds", {1, 0xff, 0x7f, 4, 2, 0}},
      {"ids that do not rise", {1, 2, 4, 2, 0, 0, 0, 'k', 'e', 'y', '!', 1, 0, 1, 'K'}},
      {"a run past the record", {1, 2, 4, 2, 0, 1, 0, 'k', 'e', 'y', '!', 1, 3, 2, 'K', 'K'}},
      {"a run of no bytes", {1, 2, 4, 2, 0, 1, 0, 'k', 'e', 'y', '!', 1, 0, 0}},
      {"changed bytes missing", {1, 2, 4, 2, 0, 1, 0, 'k', 'e', 'y', '!', 1, 0, 2, 'K'}},
      {"bytes left over", {1, 2, 4, 2, 0, 1, 0, 'k', 'e', 'y', '!', 1, 0, 1, 'K', 'X'}},
      {"cut in the key", {1, 2, 4, 2, 0, 1, 0, 'k', 'e'}},
      {"a number that never ends",
       {1, 2, 4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases)
    EXPECT_THROW(RecordBlock::decode(frame(c.plain)), ryvhost::SqliteError) << c.what;
  // Here the content is good and the frame itself is damaged, the reverse of the cases above.
  const auto good_frame = frame(good);
  EXPECT_THROW(RecordBlock::decode({good_frame.data(), good_frame.size() - 1}),
               ryvhost::SqliteError)
      << "a frame cut short";
  EXPECT_THROW(RecordBlock::decode({}), ryvhost::SqliteError) << "nothing";

  // Steps, as the open run's rows hold them.
  RecordBlock run;
  EXPECT_THROW(run.add_step(1, 0, std::vector<unsigned char>{1, 0, 1, 'K'}), ryvhost::SqliteError)
      << "changes with no record before them";
  run.add_step(1, 0, std::vector<unsigned char>{0, 'k', 'e', 'y', '!'});
  // Id 2 at time 0 would fit after the first record, so each refusal is down to the step. The same
  // run is used again after every throw, which also needs a refused step to leave it as it was.
  for (const auto& step :
       {std::vector<unsigned char>{1, 3, 2, 'K', 'K'}, std::vector<unsigned char>{1, 0, 1},
        std::vector<unsigned char>{7}, std::vector<unsigned char>{0, 'k'}})
    EXPECT_THROW(run.add_step(2, 0, step), ryvhost::SqliteError);
  EXPECT_THROW(run.add_step(1, 0, std::vector<unsigned char>{1}), ryvhost::SqliteError)
      << "an id that does not rise";
  // Only an earlier time is refused: 0 again would be in order, -1 is not.
  EXPECT_THROW(run.add_step(2, -1, std::vector<unsigned char>{1}), ryvhost::SqliteError)
      << "a time before the last";
  EXPECT_EQ(run.size(), 1U) << "nothing refused was taken";
}

// Whatever a damaged file holds: refused or read in bounds (the
// sanitizers watch the reads).
TEST(RecordBlock, AnyFlippedByteOfAFrameIsRefusedOrReadInBounds) {
  const auto saved = series(RecordSeriesKind::distinct, 40);
  RecordBlock block;
  for (const Saved& s : saved) block.add(s.id, s.time, s.bytes);
  const auto stored = block.encode();
  std::mt19937 random(11);
  int refused = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    auto damaged = stored;
    // The mask is 1 to 255 and never 0, so the chosen byte really changes in every trial.
    damaged[random() % damaged.size()] ^= static_cast<unsigned char>(1 + random() % 255);
    try {
      RecordBlock read = RecordBlock::decode(damaged);
      // Every record is asked for, because decode() returning is not enough: the changes must also
      // apply within the record's size.
      for (std::size_t k = 0; k < read.size(); ++k)
        EXPECT_EQ(read.record(k).size(), read.record_size());
    } catch (const ryvhost::SqliteError&) {
      ++refused;
    }
  }
  // Some damage may still decode, which is allowed; but if nothing were refused, the loop would
  // not have reached the checks at all.
  EXPECT_GT(refused, 0);
}

}  // namespace
