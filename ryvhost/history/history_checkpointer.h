// The history's WAL checkpoints off the host's loop. A checkpoint copies
// the WAL's pages into the database file and syncs both files, which on an
// SD card or eMMC can take hundreds of milliseconds: inside the writer's
// commit, as SQLite does it by itself, every unit and client would wait.
//
// So the writer's connection checkpoints never: its WAL hook (which takes
// the place of SQLite's automatic checkpoint) only hands the WAL's size
// after each commit to a thread of the checkpointer's own, which runs a
// PASSIVE checkpoint on a read-write connection of its own once the WAL has
// `checkpoint_pages` pages. A PASSIVE checkpoint waits for neither the
// writer nor the readers: it copies what no reader still needs, and the
// next one goes on from there. A WAL that grows to kOvergrownFactor times
// that size (readers keep old views of the file, or the checkpoints fall
// behind the writes) is logged, once until it starts over. The last
// checkpoint is SQLite's own, as the last connection closes at the host's
// end.
//
// Threads: construction and destruction on the writer's thread (the host
// thread), where the WAL hook runs too, inside the writer's commits; it
// takes a mutex the checkpointer's thread never holds during a checkpoint.
// The checkpoints on the checkpointer's thread, which takes no signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ryvhost/base/host_log.h"
#include "ryvhost/config/history_settings.h"
#include "ryvhost/history/sqlite_db.h"

namespace ryvhost {

class HistoryCheckpointer {
 public:
  // SQLite's own default for its automatic checkpoint.
  static constexpr int kDefaultCheckpointPages = 1000;
  static constexpr int kOvergrownFactor = 10;

  // Opens `database` read-write for its checkpoints and takes over the
  // checkpoints of `writer`, a connection to the same file. Throws
  // SqliteError. REQUIRES: `writer` and `log` outlive the checkpointer.
  HistoryCheckpointer(const std::filesystem::path& database, Database& writer,
                      Synchronous synchronous, HostLog& log,
                      int checkpoint_pages = kDefaultCheckpointPages);
  // Ends the thread once a checkpoint under way is done, and gives the
  // writer's connection no hook (it then checkpoints as it closes only).
  ~HistoryCheckpointer();
  HistoryCheckpointer(const HistoryCheckpointer&) = delete;
  HistoryCheckpointer& operator=(const HistoryCheckpointer&) = delete;

  // Checkpoints run so far. Any thread.
  std::uint64_t checkpoints() const { return checkpoints_.load(); }

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int wal_pages);
  void work();

  Database db_;
  Database& writer_;
  HostLog& log_;
  const int checkpoint_pages_;
  bool overgrown_said_ = false;  // the writer's thread only
  std::atomic<std::uint64_t> checkpoints_{0};
  std::mutex mutex_;  // guards what follows, up to the thread
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it uses is there
};

}  // namespace ryvhost
