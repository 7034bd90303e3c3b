// Reads of the history database off the host's loop: a read-only
// connection of its own on a thread of its own, so that a long read (the
// dashboard's week of rounds) never holds up the units' rounds, NUT or
// MQTT. The writer stays on the host thread; the file is in WAL mode, where
// readers and the one writer do not wait for each other.
//
// A read is a function of the store, run on the reader's thread, and a
// completion, run on the host thread once the read is done: the reader
// hands finished reads back through an eventfd that is a Pollable of the
// loop. Reads run one at a time, in the order given. A read sees what was
// committed when it began, nothing of a transaction still open. Its faults
// are logged on the host thread and give its completion false.
//
// Threads: construction, submit(), the completions and destruction on the
// host thread; the reads on the reader's thread, which owns the store from
// construction on. A read function touches nothing but the store and what
// it holds itself (copies, and results for its completion): never the
// loop's objects.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/history/history_access.h"
#include "ryvhost/history/history_store.h"

namespace ryvhost {

class HistoryReader : public Pollable, public HistoryReads {
 public:
  using Read = std::function<void(HistoryStore& store)>;
  using Done = std::function<void(bool ok)>;

  // Opens `database` read-only and joins `loop`. Throws SqliteError.
  // REQUIRES: the file exists; `log` and `loop` outlive the reader; the
  // loop's signals are taken (the thread starts here and inherits them
  // blocked).
  HistoryReader(const std::filesystem::path& database, std::chrono::milliseconds busy_timeout,
                HostLog& log, EventLoop& loop);
  // Interrupts the read under way and ends the thread; completions not yet
  // run are dropped.
  ~HistoryReader() override;
  HistoryReader(const HistoryReader&) = delete;
  HistoryReader& operator=(const HistoryReader&) = delete;

  // Runs `read` on the reader's thread, then `done` on the host thread.
  void submit(Read read, Done done);
  void query(Query query, Done done) override {
    submit([query = std::move(query)](HistoryStore& store) { query(store); }, std::move(done));
  }
  // Reads given that have not begun. Any thread.
  std::size_t queued() const;

  int fd() const override { return event_fd_; }
  void on_readable(Clock::time_point now, bool hung_up) override;
  std::optional<Clock::time_point> deadline() const override { return std::nullopt; }
  void on_deadline(Clock::time_point) override {}

 private:
  struct Job {
    Read read;
    Done done;
    std::string fault;  // empty when the read succeeded
  };
  void work();

  HistoryStore store_;
  HostLog& log_;
  EventLoop& loop_;
  int event_fd_ = -1;
  mutable std::mutex mutex_;  // guards what follows, up to the thread
  std::condition_variable wake_;
  std::deque<Job> queued_;
  std::deque<Job> finished_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything it uses is there
};

}  // namespace ryvhost
