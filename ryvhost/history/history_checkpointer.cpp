#include "ryvhost/history/history_checkpointer.h"

#include <pthread.h>
#include <signal.h>

#include <string>

namespace ryvhost {

HistoryCheckpointer::HistoryCheckpointer(const std::filesystem::path& database, Database& writer,
                                         Synchronous synchronous, HostLog& log,
                                         int checkpoint_pages)
    // A PASSIVE checkpoint never waits for a lock: no busy time-out.
    : db_(database, Database::Mode::read_write, std::chrono::milliseconds(0)),
      writer_(writer),
      log_(log),
      checkpoint_pages_(checkpoint_pages) {
  // The checkpoint syncs the files as the writer's setting says.
  db_.exec(synchronous == Synchronous::full ? "PRAGMA synchronous = FULL"
                                            : "PRAGMA synchronous = NORMAL");
  // A first read finds the file in WAL mode, which a checkpoint then uses.
  db_.exec("PRAGMA schema_version");
  // The thread takes no signal: SIGTERM and SIGINT are the host loop's.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread([this] { work(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // In place of the automatic checkpoint, which is then off.
  sqlite3_wal_hook(writer_.handle(), on_commit, this);
}

HistoryCheckpointer::~HistoryCheckpointer() {
  sqlite3_wal_hook(writer_.handle(), nullptr, nullptr);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

int HistoryCheckpointer::on_commit(void* self, sqlite3*, const char*, int wal_pages) {
  auto& c = *static_cast<HistoryCheckpointer*>(self);
  if (wal_pages < c.checkpoint_pages_) {
    c.overgrown_said_ = false;
    return SQLITE_OK;
  }
  {
    const std::lock_guard<std::mutex> lock(c.mutex_);
    c.due_ = true;
  }
  c.wake_.notify_one();
  const int overgrown = c.checkpoint_pages_ * kOvergrownFactor;
  if (wal_pages >= overgrown && !c.overgrown_said_) {
    c.overgrown_said_ = true;
    c.log_.line(Priority::warning,
                "history database: the write-ahead log has grown to " + std::to_string(wal_pages) +
                    " pages, " + std::to_string(kOvergrownFactor) + " times the " +
                    std::to_string(c.checkpoint_pages_) +
                    " at which it is copied into the file: readers hold old views of the file, "
                    "or the checkpoints do not keep up with the writes");
  }
  return SQLITE_OK;
}

void HistoryCheckpointer::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || due_; });
    if (stopping_) return;
    due_ = false;
    lock.unlock();
    const int rc = sqlite3_wal_checkpoint_v2(db_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, nullptr);
    // Busy: another connection checkpoints right now, which is as good.
    if (rc == SQLITE_OK) {
      ++checkpoints_;
    } else if (rc != SQLITE_BUSY) {
      log_.line(Priority::error, std::string("history database: checkpoint failed: ") +
                                     sqlite3_errmsg(db_.handle()));
    }
    lock.lock();
  }
}

}  // namespace ryvhost
