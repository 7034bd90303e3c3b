// The history database: records, alarm events and analog checks of every
// unit, in one SQLite file.
//
// Layout (schema version 3, kept in PRAGMA user_version):
//   units(data_id PK, name, device_type)            the units that wrote here
//   record_blocks, record_tail                      the records, each as given
//                                                   with its round time in
//                                                   Unix seconds, in runs of a
//                                                   unit's rounds
//                                                   (record_tables.h)
//   alarm_events(id PK, data_id, time, event 'raise'|'clear', signal_key,
//                alarm_id, instance, level, first_text, second_text)
//     indexes (data_id, signal_key, alarm_id, instance, id): each alarm's
//     latest; (time) and (data_id, time): the log by time, and retention
//   analog_events(id PK, data_id, time, kind 'check'|'report', key, name,
//                 value, level)
//   outbox_marks(name PK, last_event_id)
//
// Schemas 1 and 2 kept a row of 1641 bytes a round in `records` (schema 1
// also lacked the indexes of events by time). Opening such a file
// read-write moves its records into runs, ids kept, and drops the rows, in
// one transaction, then rewrites the file without the pages they left
// (VACUUM, skipped while another process has the file open); read-only
// reads it as it is.
//
// A new file has pages of 1 KiB. The file is in WAL mode. Writes of one round share one
// transaction: it is opened by the first write and closed by commit() (the host commits after the
// round's record and after every device call). Durability is the `synchronous` setting: NORMAL
// survives a crash of this process (the OS still holds the WAL), FULL also a power cut, at the
// price of an fsync per round. Retention removes what is older than the configured days (at most
// kPruneBatch rows of each event table and kPruneBlocks runs of records a
// pass, passes one after the other while more is due): records by whole
// runs, once a run's newest is older; but it always keeps each unit's open
// run, which holds its newest record, and the newest event of each alarm,
// so a restart can restore the unit and knows which alarms are active.
//
// Every read of a range goes by index: a unit's runs by time are found in
// (data_id, last_time), and inside a run by bisection, so a read decodes
// about as many runs as hold what it returns (rows_examined() says how
// many records it may pick at most).
//
// Threads: one thread per store (its connection is its own). The host has
// two: the writer's on the host thread, and a read-only one on the history
// reader's thread (history_reader.h). The writer's checkpoints run on a
// connection of their own on the checkpointer's thread
// (history_checkpointer.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ryvhost/config/history_settings.h"
#include "ryvhost/history/history_access.h"
#include "ryvhost/history/sqlite_db.h"
#include "ryvhost/model/alarm_event.h"

namespace ryvhost {

class RecordTables;

struct StoredUnit {
  std::uint32_t data_id = 0;
  std::string name;
  std::string device_type;
};

// Held by the process that writes a history database, for as long as it
// runs, so that a second host on the same database is refused instead of
// interleaving its rounds: an flock on "<database>.lock" beside it. Readers
// take none.
class HistoryLock {
 public:
  // Throws std::runtime_error when another process holds the lock, or the
  // lock file cannot be made.
  explicit HistoryLock(const std::filesystem::path& database);
  ~HistoryLock();
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;

 private:
  int fd_;
};

class HistoryStore : public HistoryQueries {
 public:
  enum class Mode { read_only, read_write };
  static constexpr int kSchemaVersion = 3;
  // read_write creates the file and its schema when missing, and upgrades an
  // older schema in place. REQUIRES for read_only: the file exists. Throws
  // SqliteError.
  HistoryStore(const std::filesystem::path& path, Mode mode,
               Synchronous synchronous = Synchronous::normal, int retention_days = 0,
               std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(2000));
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // The schema version of the file at `path`, read without opening a
  // store; 0 when it is missing, empty, or cannot be read until a
  // read-write open recovers it.
  static int schema_version_of(const std::filesystem::path& path);

  void register_unit(std::uint32_t data_id, std::string_view name, std::string_view device_type);

  // Writes of the current round; `bytes` is read during the call only.
  void save_record(std::uint32_t data_id, std::int64_t round_time, const unsigned char* bytes,
                   std::size_t n);
  void save_alarm_event(std::uint32_t data_id, const AlarmEvent& event);
  enum class AnalogKind { check, report };
  void save_analog(std::uint32_t data_id, AnalogKind kind, std::int64_t time, std::string_view key,
                   std::string_view name, double value, int level);
  // Ends the open transaction, if any.
  void commit();
  // Drops the open transaction's writes, if any.
  void rollback();

  // Rows of each table one prune() removes at most, so that a pass holds
  // the host's loop briefly however much is due (a retention lowered, a
  // host that was off for weeks).
  static constexpr int kPruneBatch = 1000;
  // Runs of records (up to RecordBlock::kMaxRecords each) one prune()
  // removes at most.
  static constexpr int kPruneBlocks = 64;
  // Removes what the retention leaves behind at `now` (Unix seconds), up to
  // kPruneBatch rows of each event table and kPruneBlocks runs of records;
  // returns whether more may be due.
  // Nothing is removed when retention is 0 days.
  bool prune(std::int64_t now);
  // prune() once an hour, and at every call while a pass left more due.
  void prune_if_due(std::int64_t now);

  std::optional<StoredRecord> last_record(std::uint32_t data_id);
  // The newest `n` records of the unit, oldest first.
  std::vector<StoredRecord> last_records(std::uint32_t data_id, int n);
  using SliceStart = ryvhost::SliceStart;
  std::vector<StoredRecord> records_between(std::uint32_t data_id, std::int64_t since,
                                            std::int64_t until, std::int64_t every, int n,
                                            SliceStart start = SliceStart::multiples) override;
  static std::uint64_t rows_examined(std::int64_t since, std::int64_t until, std::int64_t every,
                                     int n, SliceStart start = SliceStart::multiples) {
    return ryvhost::rows_examined(since, until, every, n, start);
  }
  // The id of the newest record, 0 for none: cheap, to see whether a round
  // came.
  std::int64_t last_record_id();
  // The oldest `n` records after the one with id `after_id` (of one unit, or
  // all when data_id is nullopt), oldest first.
  std::vector<StoredRecord> records_after(std::optional<std::uint32_t> data_id,
                                          std::int64_t after_id, int n);
  // The newest `n` events (of one unit, or all when data_id is nullopt),
  // oldest first; of one unit by time.
  std::vector<StoredAlarmEvent> alarm_events(std::optional<std::uint32_t> data_id, int n);
  // The oldest `n` events after the one with id `after_id`, oldest first:
  // what an outbox has still to send.
  std::vector<StoredAlarmEvent> alarm_events_after(std::int64_t after_id, int n) override;
  // The last event an outbox (by name) had confirmed sent; nullopt for an
  // outbox never used.
  std::optional<std::int64_t> outbox_mark(std::string_view name) override;
  std::int64_t last_event_id() override;  // 0 for none
  // In the current transaction.
  void set_outbox_mark(std::string_view name, std::int64_t last_event_id);
  // The newest `n` events from `since` to `until` (both included), newest
  // first by time.
  std::vector<StoredAlarmEvent> alarm_events_between(std::optional<std::uint32_t> data_id,
                                                     std::int64_t since, std::int64_t until,
                                                     int n) override;
  // Alarms whose latest event is a raise, as of that raise.
  std::vector<StoredAlarmEvent> active_alarms(std::optional<std::uint32_t> data_id);
  std::vector<StoredUnit> units();
  std::optional<std::uint32_t> data_id_of(std::string_view unit_name);

  // What opening read-write did to a file of an older schema.
  struct Upgrade {
    int from = 0;  // 0: the file was not upgraded
    std::int64_t records_moved = 0;
    std::uintmax_t bytes_before = 0, bytes_after = 0;  // the file and its WAL
    bool compacted = false;                            // rewritten without the free pages
  };
  // The schema version the file had when opened read-write, when this
  // opening upgraded it.
  std::optional<int> upgraded_from() const {
    return upgrade_.from > 0 ? std::optional(upgrade_.from) : std::nullopt;
  }
  const Upgrade& upgrade() const { return upgrade_; }
  // The connection, to look at its statements (the tests' query plans).
  Database& database() { return db_; }

 private:
  void begin_if_needed();
  bool compact();
  std::vector<StoredAlarmEvent> read_events(Statement& query);

  Database db_;
  int retention_days_;
  std::int64_t last_prune_ = 0;
  bool prune_behind_ = false;
  bool in_transaction_ = false;
  Upgrade upgrade_;
  std::unique_ptr<RecordTables> records_;
  struct Statements;
  std::unique_ptr<Statements> sql_;
};

}  // namespace ryvhost
