// The history's checkpoints on the checkpointer's thread: the writer's
// commits copy nothing into the file themselves, the thread does, every
// record reads back as written, and a reader that holds an old view of the
// file neither holds up the writer's commits nor stops the checkpoints
// once it lets go.
#include "ryvhost/history/history_checkpointer.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/history/history_store.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using ryvhost::Database;
using ryvhost::HistoryCheckpointer;
using ryvhost::HistoryStore;
using ryvhost::Statement;
using SteadyClock = std::chrono::steady_clock;

// Small, so that a test's few hundred rounds pass it many times over.
constexpr int kCheckpointPages = 50;

// Waits, without a time of its own, for `ok` (giving up after long enough
// that only a fault gets there).
bool eventually(const std::function<bool()>& ok) {
  const auto until = SteadyClock::now() + 20s;
  while (!ok()) {
    if (SteadyClock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::int64_t pragma(Database& db, const char* sql) {
  Statement query(db, sql);
  return query.step() ? query.column_int(0) : -1;
}

// A record of its own for round `n`, as big as an NXR record.
std::vector<unsigned char> record_of(int n) {
  std::vector<unsigned char> bytes(1641);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>((n * 31 + static_cast<int>(i)) & 0xFF);
  return bytes;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class Checkpoints : public ::testing::Test {
 protected:
  // One round of one record, committed; the longest commit is kept.
  void commit_round() {
    const std::vector<unsigned char> bytes = record_of(rounds_);
    const auto began = SteadyClock::now();
    writer_.save_record(1, 1797878400 + rounds_, bytes.data(), bytes.size());
    writer_.commit();
    longest_commit_ = std::max(longest_commit_, SteadyClock::now() - began);
    ++rounds_;
  }
  // Whether the WAL's frames are all copied into the file: the counts in
  // the WAL index (the -shm file), native-endian, of the frames in the WAL
  // and of those copied.
  bool file_has_everything() {
    std::ifstream shm(db_.string() + "-shm", std::ios::binary);
    char index[100] = {};
    shm.read(index, sizeof index);
    std::uint32_t frames = 0, copied = 0;
    std::memcpy(&frames, index + 16, sizeof frames);
    std::memcpy(&copied, index + 96, sizeof copied);
    return frames > 0 && copied == frames;
  }
  // How often the WAL started over: the count in its header.
  std::uint32_t wal_restarts() {
    std::ifstream wal(db_.string() + "-wal", std::ios::binary);
    unsigned char header[16] = {};
    wal.read(reinterpret_cast<char*>(header), sizeof header);
    return static_cast<std::uint32_t>(header[12]) << 24 | header[13] << 16 | header[14] << 8 |
           header[15];
  }

  ryv::testing::ScratchDir dir_;
  std::filesystem::path db_ = dir_.path() / "history.db";
  std::ostringstream log_text_;
  ryvhost::HostLog log_{log_text_};
  HistoryStore writer_{db_, HistoryStore::Mode::read_write};
  std::optional<HistoryCheckpointer> checkpointer_{
      std::in_place, db_, writer_.database(), ryvhost::Synchronous::normal, log_, kCheckpointPages};
  int rounds_ = 0;
  SteadyClock::duration longest_commit_{};
};

TEST_F(Checkpoints, RunOnTheirOwnThreadAndKeepEveryRecord) {
  writer_.register_unit(1, "ups-1", "nxr");
  writer_.commit();
  // The writer's connection checkpoints never by itself.
  EXPECT_EQ(pragma(writer_.database(), "PRAGMA wal_autocheckpoint"), 0);
  const auto empty_file = std::filesystem::file_size(db_);
  // Batches of rounds, each past the checkpoint's size, with the time
  // between them that a host's rounds leave: each time the thread copies
  // the WAL into the file, and the WAL starts over.
  for (int batch = 0; batch < 10; ++batch) {
    for (int n = 0; n < kCheckpointPages; ++n) commit_round();
    ASSERT_TRUE(eventually([&] { return file_has_everything(); })) << "batch " << batch;
  }
  EXPECT_GT(checkpointer_->checkpoints(), 0u);
  EXPECT_GT(std::filesystem::file_size(db_), empty_file + kCheckpointPages * 4096);
  EXPECT_GT(wal_restarts(), 0u);

  checkpointer_.reset();
  commit_round();  // without the hook, the writer goes on
  HistoryStore read(db_, HistoryStore::Mode::read_only);
  const auto records = read.records_after(std::nullopt, 0, 100000);
  ASSERT_EQ(records.size(), static_cast<std::size_t>(rounds_));
  for (int n = 0; n < rounds_; ++n) {
    EXPECT_EQ(records[n].round_time, 1797878400 + n);
    EXPECT_EQ(records[n].bytes, record_of(n)) << "round " << n;
  }
}

// A reader holds its view of the file while the writer commits a WAL ten
// times the checkpoint's size: the PASSIVE checkpoints copy what they can
// and never make a commit wait; the WAL's growth is said once. Once the
// reader lets go, the next checkpoint copies everything in, and the WAL
// starts over (a second such reader is said again).
TEST_F(Checkpoints, ReaderHoldingAnOldViewHoldsUpNoCommit) {
  writer_.register_unit(1, "ups-1", "nxr");
  writer_.commit();
  for (int episode = 1; episode <= 2; ++episode) {
    commit_round();
    {
      HistoryStore reader(db_, HistoryStore::Mode::read_only);
      ryvhost::ReadSnapshot view(reader.database());
      const std::int64_t seen = reader.last_record_id();
      const std::uint64_t checkpoints_before = checkpointer_->checkpoints();
      const int until = rounds_ + 12 * kCheckpointPages;
      while (rounds_ < until) commit_round();
      ASSERT_TRUE(eventually([&] { return checkpointer_->checkpoints() > checkpoints_before; }));
      EXPECT_FALSE(file_has_everything());
      // The reader's view stays what it was.
      EXPECT_EQ(reader.last_record_id(), seen);
    }
    EXPECT_EQ(count_of(log_text_.str(), "write-ahead log has grown to"),
              static_cast<std::size_t>(episode))
        << log_text_.str();
    commit_round();  // the checkpoint after it copies in everything
    ASSERT_TRUE(eventually([&] { return file_has_everything(); }));
    // The WAL starts over at a commit that finds it all copied in (unless
    // a checkpoint is just then under way).
    const std::uint32_t restarts = wal_restarts();
    ASSERT_TRUE(eventually([&] {
      commit_round();
      return wal_restarts() > restarts;
    }));
  }
  // Far beyond what a commit without a checkpoint takes; only a commit that
  // waited for one gets there.
  EXPECT_LT(longest_commit_, 2s);
}

}  // namespace
