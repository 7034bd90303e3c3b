#include "ryvhost/history/history_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "ryvhost/base/private_file.h"
#include "ryvhost/history/record_tables.h"

namespace ryvhost {
namespace {

std::uintmax_t file_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  std::uintmax_t n = 0;
  for (const char* suffix : {"", "-wal"}) {
    const auto size = std::filesystem::file_size(path.string() + suffix, ec);
    if (!ec) n += size;
  }
  return n;
}

// Files of an older schema that this program still reads as they are.
constexpr int kOldestReadable = 1;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kPruneEvery = 3600;
// Pages of a new file. A round's commit writes a page of each table and
// index it adds to: small pages make its WAL frames, and so the writes to
// the card, small.
constexpr const char* kPageSize = "PRAGMA page_size = 1024";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS units(
  data_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  device_type TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS alarm_events(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  event TEXT NOT NULL CHECK(event IN ('raise', 'clear')),
  signal_key TEXT NOT NULL,
  alarm_id TEXT NOT NULL,
  instance INTEGER NOT NULL,
  level INTEGER NOT NULL,
  first_text TEXT NOT NULL,
  second_text TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS alarm_events_by_key
  ON alarm_events(data_id, signal_key, alarm_id, instance, id);
CREATE INDEX IF NOT EXISTS alarm_events_by_time ON alarm_events(time);
CREATE INDEX IF NOT EXISTS alarm_events_by_unit_time ON alarm_events(data_id, time);
CREATE TABLE IF NOT EXISTS analog_events(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('check', 'report')),
  key TEXT NOT NULL,
  name TEXT NOT NULL,
  value REAL,
  level INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS analog_events_by_time ON analog_events(time);
CREATE TABLE IF NOT EXISTS outbox_marks(
  name TEXT PRIMARY KEY,
  last_event_id INTEGER NOT NULL);
)sql";

constexpr const char* kEventColumns =
    "SELECT e.id, e.data_id, coalesce(u.name, ''), e.time, e.event, e.signal_key, e.alarm_id, "
    "e.instance, e.level, e.first_text, e.second_text, coalesce(u.device_type, '') "
    "FROM alarm_events e LEFT JOIN units u ON u.data_id = e.data_id ";

std::string select_events(const char* rest) { return std::string(kEventColumns) + rest; }

int schema_version(Database& db) {
  Statement query(db, "PRAGMA user_version");
  query.step();
  return static_cast<int>(query.column_int(0));
}

// A writer killed in a rewrite in rollback-journal mode (the compaction
// after an upgrade) leaves a journal that only a read-write connection can
// roll back: a reader says so in words.
int schema_version_or_why(Database& db, const std::filesystem::path& path) {
  try {
    return schema_version(db);
  } catch (const SqliteError&) {
    const int code = sqlite3_extended_errcode(db.handle());
    if (code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY)
      throw SqliteError(path.string() +
                        " holds a write that was cut short; the host recovers it when it opens "
                        "the file (ryvhost run), a reader cannot");
    throw;
  }
}

}  // namespace

HistoryLock::HistoryLock(const std::filesystem::path& database) {
  const std::filesystem::path file = database.string() + ".lock";
  fd_ = open_private_file(file, O_RDWR, "the lock file");
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd_);
    throw std::runtime_error(err == EWOULDBLOCK
                                 ? "in use by another process, which holds " + file.string()
                                 : "cannot lock " + file.string() + ": " + std::strerror(err));
  }
}

// The file stays: removing it would let a second host lock a new file while
// a third still holds the old one.
HistoryLock::~HistoryLock() { ::close(fd_); }

struct HistoryStore::Statements {
  explicit Statements(Database& db)
      : begin(db, "BEGIN IMMEDIATE"),
        commit(db, "COMMIT"),
        rollback(db, "ROLLBACK"),
        insert_event(db,
                     "INSERT INTO alarm_events(data_id, time, event, signal_key, alarm_id, "
                     "instance, level, first_text, second_text) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"),
        insert_analog(db,
                      "INSERT INTO analog_events(data_id, time, kind, key, name, value, level) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        recent_events(db, select_events("ORDER BY e.id DESC LIMIT ?2").c_str()),
        unit_recent_events(
            db,
            select_events("WHERE e.data_id = ?1 ORDER BY e.time DESC, e.id DESC LIMIT ?2").c_str()),
        events_between(db, select_events("WHERE e.time BETWEEN ?2 AND ?3 "
                                         "ORDER BY e.time DESC, e.id DESC LIMIT ?4")
                               .c_str()),
        unit_events_between(db, select_events("WHERE e.data_id = ?1 AND e.time BETWEEN ?2 AND ?3 "
                                              "ORDER BY e.time DESC, e.id DESC LIMIT ?4")
                                    .c_str()),
        active_events(
            db, select_events("WHERE e.event = 'raise' AND e.id IN ("
                              "SELECT max(id) FROM alarm_events WHERE ?1 IS NULL OR data_id = ?1 "
                              "GROUP BY data_id, signal_key, alarm_id, instance) ORDER BY e.id")
                    .c_str()) {}

  // Prepared once: a round begins and commits without parsing SQL.
  Statement begin;
  Statement commit;
  Statement rollback;
  Statement insert_event;
  Statement insert_analog;
  Statement recent_events;
  Statement unit_recent_events;
  Statement events_between;
  Statement unit_events_between;
  Statement active_events;
};

HistoryStore::HistoryStore(const std::filesystem::path& path, Mode mode, Synchronous synchronous,
                           int retention_days, std::chrono::milliseconds busy_timeout)
    : db_(path, mode == Mode::read_only ? Database::Mode::read_only : Database::Mode::read_write,
          busy_timeout),
      retention_days_(retention_days) {
  const int version = schema_version_or_why(db_, path);
  if (version > kSchemaVersion)
    throw SqliteError("history database schema " + std::to_string(version) +
                      " is newer than this program's " + std::to_string(kSchemaVersion));
  if (mode == Mode::read_write) {
    db_.exec(kPageSize);  // a file made before keeps its own
    db_.exec("PRAGMA journal_mode = WAL");
    db_.exec(synchronous == Synchronous::full ? "PRAGMA synchronous = FULL"
                                              : "PRAGMA synchronous = NORMAL");
    // The schema is written with IF NOT EXISTS throughout: on an older file
    // it adds what is missing, moves the records of the rows before into
    // runs, and sets the version last, all in one transaction.
    const bool older = version >= kOldestReadable && version < kSchemaVersion;
    {
      Transaction upgrade(db_);
      db_.exec(kSchema);
      if (older)
        upgrade_.records_moved = move_rows_into_blocks(db_);
      else
        create_record_blocks(db_);
      db_.exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
      upgrade_.bytes_before = file_bytes(path);
      upgrade.commit();
    }
    if (older) {
      upgrade_.from = version;
      upgrade_.compacted = compact();
      upgrade_.bytes_after = file_bytes(path);
    }
    records_ = record_blocks(db_);
  } else {
    if (version < kOldestReadable)
      throw SqliteError("not a history database of this program: " + path.string());
    records_ = version < kSchemaVersion ? record_rows(db_) : record_blocks(db_);
  }
  sql_ = std::make_unique<Statements>(db_);
}

// Rewrites the file without the pages the old rows left free, in the page
// size of a new file. VACUUM copies only what is left; it needs the file to
// itself, so while another process reads it the file stays as it is.
bool HistoryStore::compact() {
  try {
    db_.exec("PRAGMA journal_mode = DELETE");
    db_.exec(kPageSize);
    db_.exec("VACUUM");
    db_.exec("PRAGMA journal_mode = WAL");
    return true;
  } catch (const SqliteError&) {
    db_.exec("PRAGMA journal_mode = WAL");
    return false;
  }
}

int HistoryStore::schema_version_of(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 || ec) return 0;
  try {
    Database db(path, Database::Mode::read_only);
    return schema_version(db);
  } catch (const SqliteError&) {
    return 0;  // a write cut short, which only the writer's open recovers
  }
}

HistoryStore::~HistoryStore() {
  try {
    commit();
  } catch (const SqliteError&) {
    // the open transaction rolls back when the connection closes
  }
}

void HistoryStore::begin_if_needed() {
  if (in_transaction_) return;
  sql_->begin.run();
  in_transaction_ = true;
}

void HistoryStore::commit() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  try {
    sql_->commit.run();
  } catch (const SqliteError&) {
    sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    records_->forget_unsaved();
    throw;
  }
}

void HistoryStore::rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  records_->forget_unsaved();
  sql_->rollback.run();
}

void HistoryStore::register_unit(std::uint32_t data_id, std::string_view name,
                                 std::string_view device_type) {
  Transaction txn(db_);
  Statement drop(db_, "DELETE FROM units WHERE name = ?1 AND data_id <> ?2");
  drop.bind(1, name).bind(2, std::int64_t{data_id}).run();
  Statement upsert(db_,
                   "INSERT INTO units(data_id, name, device_type) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(data_id) DO UPDATE SET name = excluded.name, "
                   "device_type = excluded.device_type");
  upsert.bind(1, std::int64_t{data_id}).bind(2, name).bind(3, device_type).run();
  txn.commit();
}

void HistoryStore::save_record(std::uint32_t data_id, std::int64_t round_time,
                               const unsigned char* bytes, std::size_t n) {
  begin_if_needed();
  records_->save(data_id, round_time, {bytes, n});
}

void HistoryStore::save_alarm_event(std::uint32_t data_id, const AlarmEvent& event) {
  begin_if_needed();
  sql_->insert_event.bind(1, std::int64_t{data_id})
      .bind(2, event.time)
      .bind(3, std::string_view(to_string(event.kind)))
      .bind(4, event.signal_key)
      .bind(5, event.alarm_id)
      .bind(6, std::int64_t{event.instance})
      .bind(7, std::int64_t{event.level})
      .bind(8, event.first_text)
      .bind(9, event.second_text)
      .run();
}

void HistoryStore::save_analog(std::uint32_t data_id, AnalogKind kind, std::int64_t time,
                               std::string_view key, std::string_view name, double value,
                               int level) {
  begin_if_needed();
  sql_->insert_analog.bind(1, std::int64_t{data_id})
      .bind(2, time)
      .bind(3, std::string_view(kind == AnalogKind::check ? "check" : "report"))
      .bind(4, key)
      .bind(5, name)
      .bind(6, value)
      .bind(7, std::int64_t{level})
      .run();
}

bool HistoryStore::prune(std::int64_t now) {
  last_prune_ = now;
  prune_behind_ = false;
  commit();  // the open round ends before anything is removed
  if (retention_days_ <= 0) return false;
  const std::int64_t cutoff = now - std::int64_t{retention_days_} * kSecondsPerDay;
  Transaction txn(db_);
  // Each unit's newest record is in its open run, which is never removed.
  if (records_->prune(cutoff, kPruneBlocks) >= kPruneBlocks) prune_behind_ = true;
  Statement events(db_,
                   "DELETE FROM alarm_events WHERE id IN (SELECT id FROM alarm_events "
                   "WHERE time < ?1 AND id NOT IN (SELECT max(id) FROM alarm_events "
                   "GROUP BY data_id, signal_key, alarm_id, instance) ORDER BY time LIMIT ?2)");
  Statement analog(db_,
                   "DELETE FROM analog_events WHERE id IN (SELECT id FROM analog_events "
                   "WHERE time < ?1 ORDER BY time LIMIT ?2)");
  for (Statement* batch : {&events, &analog}) {
    batch->bind(1, cutoff).bind(2, std::int64_t{kPruneBatch}).run();
    if (sqlite3_changes(db_.handle()) >= kPruneBatch) prune_behind_ = true;
  }
  txn.commit();
  return prune_behind_;
}

void HistoryStore::prune_if_due(std::int64_t now) {
  if (prune_behind_ || now - last_prune_ >= kPruneEvery || now < last_prune_) prune(now);
}

std::optional<StoredRecord> HistoryStore::last_record(std::uint32_t data_id) {
  auto newest = last_records(data_id, 1);
  if (newest.empty()) return std::nullopt;
  return std::move(newest.front());
}

std::vector<StoredRecord> HistoryStore::last_records(std::uint32_t data_id, int n) {
  return records_->last_records(data_id, n);
}

std::vector<StoredRecord> HistoryStore::records_between(std::uint32_t data_id, std::int64_t since,
                                                        std::int64_t until, std::int64_t every,
                                                        int n, SliceStart start) {
  return records_->records_between(data_id, since, until, every, n, start);
}

std::uint64_t rows_examined(std::int64_t since, std::int64_t until, std::int64_t every, int n,
                            SliceStart start) {
  if (n <= 0 || since > until) return 0;
  if (!thinned(every, start)) return static_cast<std::uint64_t>(n);
  every = std::max<std::int64_t>(every, 1);
  const auto length = static_cast<std::uint64_t>(every);
  // Both differences fit unsigned: of two int64s, or of two quotients of
  // at most 2^62 each; only the whole of int64 in slices of 1 s has one
  // slice more than uint64 counts.
  if (start == SliceStart::since) {
    const std::uint64_t after_first =
        (static_cast<std::uint64_t>(until) - static_cast<std::uint64_t>(since)) / length;
    return after_first == std::numeric_limits<std::uint64_t>::max() ? after_first : after_first + 1;
  }
  return static_cast<std::uint64_t>(until / every) - static_cast<std::uint64_t>(since / every) + 1;
}

std::int64_t HistoryStore::last_record_id() { return records_->last_record_id(); }

std::vector<StoredRecord> HistoryStore::records_after(std::optional<std::uint32_t> data_id,
                                                      std::int64_t after_id, int n) {
  return records_->records_after(data_id, after_id, n);
}

std::vector<StoredAlarmEvent> HistoryStore::alarm_events_after(std::int64_t after_id, int n) {
  Statement query(db_, select_events("WHERE e.id > ?1 ORDER BY e.id LIMIT ?2").c_str());
  query.bind(1, after_id).bind(2, std::int64_t{n});
  return read_events(query);
}

std::optional<std::int64_t> HistoryStore::outbox_mark(std::string_view name) {
  Statement query(db_, "SELECT last_event_id FROM outbox_marks WHERE name = ?1");
  query.bind(1, name);
  if (!query.step()) return std::nullopt;
  return query.column_int(0);
}

std::int64_t HistoryStore::last_event_id() {
  Statement query(db_, "SELECT coalesce(max(id), 0) FROM alarm_events");
  query.step();
  return query.column_int(0);
}

void HistoryStore::set_outbox_mark(std::string_view name, std::int64_t last_event_id) {
  begin_if_needed();
  Statement query(db_,
                  "INSERT INTO outbox_marks(name, last_event_id) VALUES (?1, ?2) "
                  "ON CONFLICT(name) DO UPDATE SET last_event_id = excluded.last_event_id");
  query.bind(1, name).bind(2, last_event_id).run();
}

std::vector<StoredAlarmEvent> HistoryStore::alarm_events_between(
    std::optional<std::uint32_t> data_id, std::int64_t since, std::int64_t until, int n) {
  Statement& query = data_id ? sql_->unit_events_between : sql_->events_between;
  if (data_id) query.bind(1, std::int64_t{*data_id});
  query.bind(2, since).bind(3, until).bind(4, std::int64_t{n});
  return read_events(query);
}

std::vector<StoredAlarmEvent> HistoryStore::read_events(Statement& query) {
  std::vector<StoredAlarmEvent> rows;
  while (query.step()) {
    StoredAlarmEvent row;
    row.id = query.column_int(0);
    row.data_id = static_cast<std::uint32_t>(query.column_int(1));
    row.unit = query.column_text(2);
    row.event.time = query.column_int(3);
    row.event.kind =
        query.column_text(4) == "raise" ? AlarmEvent::Kind::raise : AlarmEvent::Kind::clear;
    row.event.signal_key = query.column_text(5);
    row.event.alarm_id = query.column_text(6);
    row.event.instance = static_cast<unsigned short>(query.column_int(7));
    row.event.level = static_cast<int>(query.column_int(8));
    row.event.first_text = query.column_text(9);
    row.event.second_text = query.column_text(10);
    row.device_type = query.column_text(11);
    rows.push_back(std::move(row));
  }
  query.reset();
  return rows;
}

std::vector<StoredAlarmEvent> HistoryStore::alarm_events(std::optional<std::uint32_t> data_id,
                                                         int n) {
  Statement& query = data_id ? sql_->unit_recent_events : sql_->recent_events;
  if (data_id) query.bind(1, std::int64_t{*data_id});
  query.bind(2, std::int64_t{n});
  auto rows = read_events(query);
  std::reverse(rows.begin(), rows.end());
  return rows;
}

std::vector<StoredAlarmEvent> HistoryStore::active_alarms(std::optional<std::uint32_t> data_id) {
  Statement& query = sql_->active_events;
  if (data_id) query.bind(1, std::int64_t{*data_id});
  return read_events(query);
}

std::vector<StoredUnit> HistoryStore::units() {
  Statement query(db_, "SELECT data_id, name, device_type FROM units ORDER BY data_id");
  std::vector<StoredUnit> rows;
  while (query.step())
    rows.push_back({static_cast<std::uint32_t>(query.column_int(0)), query.column_text(1),
                    query.column_text(2)});
  return rows;
}

std::optional<std::uint32_t> HistoryStore::data_id_of(std::string_view unit_name) {
  Statement query(db_, "SELECT data_id FROM units WHERE name = ?1");
  query.bind(1, unit_name);
  if (!query.step()) return std::nullopt;
  return static_cast<std::uint32_t>(query.column_int(0));
}

}  // namespace ryvhost
