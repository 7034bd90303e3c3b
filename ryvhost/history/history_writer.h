// The host's writes to the history database, kept in memory while the
// database refuses them: history faults never reach a device, and the host
// keeps polling.
//
// Threads: the host thread; stop_writing() also on the watchdog's
// (call_watchdog.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ryvhost/base/host_log.h"
#include "ryvhost/history/history_store.h"

namespace ryvhost {

struct BacklogOptions {
  std::size_t rounds = 10000;  // rounds kept in memory at most
  std::chrono::steady_clock::duration first_retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration last_retry = std::chrono::seconds(60);
};

// The host's writes to the history database. While the database takes
// writes, each goes straight into the round's transaction, and a copy is
// kept until it commits. When the database refuses one (disk full, a lock
// held past the busy time-out, an I/O error), the transaction rolls back
// and its writes, and every later round's, wait in memory in order: at
// most `rounds` rounds (a round: what one commit writes, the record with
// the alarm and analog events before it), the oldest dropped first and
// counted. They are written at the first commit after a back-off that
// doubles from `first_retry` to `last_retry`, and at finish().
class HistoryWriter : public HistoryMarks {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;

  // `store` may be null: nothing is kept. REQUIRES: both outlive the writer.
  HistoryWriter(HistoryStore* store, HostLog& log, BacklogOptions options = {},
                Now now = SteadyClock::now);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // A round of its own, written before anything that follows.
  void register_unit(std::uint32_t data_id, std::string_view name, std::string_view device_type);
  // Writes of the current round; `bytes` is read during the call only.
  void save_record(std::uint32_t data_id, std::int64_t round_time, const unsigned char* bytes,
                   std::size_t n);
  void save_alarm_event(std::uint32_t data_id, const AlarmEvent& event);
  void save_analog(std::uint32_t data_id, HistoryStore::AnalogKind kind, std::int64_t time,
                   std::string_view key, std::string_view name, double value, int level);
  // An outbox's mark: every alarm event up to this id is sent.
  void save_outbox_mark(std::string_view name, std::int64_t last_event_id) override;
  // Ends the round; writes what waits, once the back-off has passed.
  void commit() override;
  // The store's retention, when nothing waits. `now` in Unix seconds.
  void prune_if_due(std::int64_t now);
  // Runs `read(store)`; a fault is reported and gives false.
  template <class F>
  bool read(F&& read);
  bool query_now(const std::function<void(HistoryQueries& queries)>& query) override {
    return read([&query](HistoryStore& store) { query(store); });
  }
  // The last attempt to write what waits; what is still refused is dropped.
  void finish();
  // For an exit from another thread: waits up to `limit` for a write in
  // progress to end, and lets no other begin.
  void stop_writing(std::chrono::milliseconds limit);

  // Rounds that were never stored.
  std::uint64_t dropped_rounds() const { return dropped_; }
  // Writes the database refused so far (each retry that fails counts).
  std::uint64_t write_errors() const override { return write_errors_; }
  bool failed() const { return dropped_ > 0; }
  // Rounds waiting in memory.
  std::size_t waiting_rounds() const { return waiting_.size(); }

 private:
  struct UnitRow {
    std::uint32_t data_id;
    std::string name, device_type;
  };
  struct RecordRow {
    std::uint32_t data_id;
    std::int64_t round_time;
    std::vector<unsigned char> bytes;
  };
  struct AlarmRow {
    std::uint32_t data_id;
    AlarmEvent event;
  };
  struct AnalogRow {
    std::uint32_t data_id;
    HistoryStore::AnalogKind kind;
    std::int64_t time;
    std::string key, name;
    double value;
    int level;
  };
  struct OutboxRow {
    std::string name;
    std::int64_t last_event_id;
  };
  using Row = std::variant<UnitRow, RecordRow, AlarmRow, AnalogRow, OutboxRow>;
  using Round = std::vector<Row>;

  void add(Row row);
  void commit_locked();
  void apply(const Row& row);
  // Writes what waits; `had` of it waited before this commit.
  void flush(std::size_t had);
  void refused(const std::exception& e);
  void keep_bound();

  HistoryStore* store_;
  HostLog& log_;
  BacklogOptions options_;
  std::timed_mutex busy_;  // held while the store is used: see stop_writing()
  Now now_;
  Round round_;                // written, not yet committed
  std::deque<Round> waiting_;  // refused, oldest first
  SteadyClock::duration retry_delay_{};
  SteadyClock::time_point retry_at_{};
  SteadyClock::time_point last_log_{};
  std::uint64_t dropped_ = 0;
  std::uint64_t write_errors_ = 0;
  bool dropping_ = false;  // reported since the database last took writes
};

template <class F>
bool HistoryWriter::read(F&& read) {
  if (store_ == nullptr) return false;
  const std::lock_guard<std::timed_mutex> reading(busy_);
  try {
    read(*store_);
    return true;
  } catch (const std::exception& e) {
    log_.line(Priority::error, std::string("history database: cannot read: ") + e.what());
    return false;
  }
}

}  // namespace ryvhost
