// The history's cost on disk, per round, and the time to read a day of it
// back, in whatever layout the store writes.
//
// Bytes stored and written per round, for each series of records
// (testing/record_series.h): one unit's rounds at a 5 s poll interval,
// written as the host writes them (a read-write store with the host's
// defaults and no retention, its writer, its checkpointer with the default
// pages, a save_record and a commit per round) and closed as the host ends
// (the checkpointer, the writer and the store go, the last checkpoint is
// SQLite's own). Two files from nothing, of R and of 3R rounds: the
// figures are what the second has more, divided by the 2R rounds it has
// more, so that what any file costs once (its schema, its last checkpoint)
// drops out.
//   stored_B_per_round   the database file and its -wal, once closed
//   written_B_per_round  the kernel's write_bytes of this process
//                        (/proc/self/io, the checkpointer's thread too).
//                        The kernel counts a page as it is dirtied in the
//                        page cache, not as it reaches the disk: a page
//                        written again before writeback counts once more
//                        only once it was written back in between, so the
//                        figure is the pages made dirty, a bound of what the
//                        disk gets rather than a measure of it.
// Every record is read back (records_after from id 0) and compared with
// the series made again; one that differs fails the benchmark.
//
// Reading a day: 17,280 rounds of one unit at 5 s, with a second unit's
// rounds every 10 s between them, so that the read needs the unit's own
// index; each read on two files that hold the same records:
//   before  schema 2's layout, made here by SQL as the store wrote it
//           (kSchema2), opened read-only through the store, which reads it
//           as it is
//   after   written through the store as the host writes (the store's
//           current layout)
// and the figures before_ms, after_ms and their ratio after_over_before:
//   Read         records_between() of the day, every round, at most 20,000,
//                as `ryvhost history --since --until -n 20000` calls it, on
//                a store opened read-only once
//   HttpDay      the HTTP API's day at the dashboard's 2000 points, as
//                bench_history asks it, from a host's HTTP side on each file
// The two files take turns going first, iteration by iteration.
//
// The files are made in a scratch directory under /tmp, removed at the end.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/served_history.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/history/history_checkpointer.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/history/history_writer.h"
#include "testing/http_client.h"
#include "testing/record_series.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ryv::testing::RecordSeries;
using ryv::testing::RecordSeriesKind;

constexpr std::int64_t kFirstRound = 1793491200;  // 2026-11-01T00:00:00Z
constexpr std::int64_t kPollSeconds = 5;
constexpr std::int64_t kSecondUnitSeconds = 10;
constexpr std::int64_t kDay = 86400;
constexpr int kReadAtMost = 20000;
constexpr int kDashboardPoints = 2000;

// Schema 2 as the store wrote it, for a file of that layout made without
// the store: the records' tables as they were, and the empty tables of
// events that the store prepares its statements on.
constexpr const char* kSchema2 = R"sql(
CREATE TABLE units(
  data_id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  device_type TEXT NOT NULL);
CREATE TABLE records(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  round_time INTEGER NOT NULL,
  bytes BLOB NOT NULL);
CREATE INDEX records_by_unit ON records(data_id, id);
CREATE INDEX records_by_time ON records(round_time);
CREATE INDEX records_by_unit_time ON records(data_id, round_time);
CREATE TABLE alarm_events(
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
CREATE INDEX alarm_events_by_key ON alarm_events(data_id, signal_key, alarm_id, instance, id);
CREATE INDEX alarm_events_by_time ON alarm_events(time);
CREATE INDEX alarm_events_by_unit_time ON alarm_events(data_id, time);
CREATE TABLE analog_events(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  time INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('check', 'report')),
  key TEXT NOT NULL,
  name TEXT NOT NULL,
  value REAL,
  level INTEGER NOT NULL);
CREATE INDEX analog_events_by_time ON analog_events(time);
CREATE TABLE outbox_marks(
  name TEXT PRIMARY KEY,
  last_event_id INTEGER NOT NULL);
PRAGMA user_version = 2;
)sql";

const char* name_of(RecordSeriesKind kind) {
  return kind == RecordSeriesKind::realistic ? "realistic" : "distinct";
}

// The scratch directory of the whole run.
const fs::path& scratch() {
  static const ryv::testing::ScratchDir dir("ryvhost-bench-storage");
  return dir.path();
}

void remove_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path.string() + suffix);
}

std::uint64_t file_bytes(const fs::path& path) {
  std::error_code ec;
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

// The kernel's count of bytes this process dirtied for writing.
std::uint64_t written_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "write_bytes:") return value;
  throw std::runtime_error("no write_bytes in /proc/self/io");
}

struct UnitRound {
  std::uint32_t data_id = 0;
  ryv::testing::SeriesRecord record;
};

// The rounds of a site's units in time order, up to (not including)
// `until`: unit 1 every kPollSeconds, and unit 2 every kSecondUnitSeconds
// when asked for. The same for the same arguments, to check a file with.
class SiteRounds {
 public:
  SiteRounds(RecordSeriesKind kind, std::int64_t until, bool second_unit) : until_(until) {
    units_.push_back({1, RecordSeries(kind, 1, kFirstRound, kPollSeconds, 1)});
    if (second_unit)
      units_.push_back({2, RecordSeries(kind, 2, kFirstRound, kSecondUnitSeconds, 2)});
  }
  std::optional<UnitRound> next() {
    Unit* earliest = nullptr;
    for (Unit& u : units_)
      if (earliest == nullptr || u.series.next_time() < earliest->series.next_time()) earliest = &u;
    if (earliest == nullptr || earliest->series.next_time() >= until_) return std::nullopt;
    return UnitRound{earliest->data_id, earliest->series.next()};
  }
  std::size_t units() const { return units_.size(); }

 private:
  struct Unit {
    std::uint32_t data_id;
    RecordSeries series;
  };
  std::int64_t until_;
  std::vector<Unit> units_;
};

std::string unit_name(std::uint32_t data_id) { return "ups-" + std::to_string(data_id); }

// Writes the rounds as the host does, and closes the file as the host ends.
void write_as_host(const fs::path& path, SiteRounds rounds) {
  std::ostringstream log_text;
  ryvhost::HostLog log(log_text);
  auto store = std::make_unique<ryvhost::HistoryStore>(
      path, ryvhost::HistoryStore::Mode::read_write, ryvhost::Synchronous::normal, 0);
  auto writer = std::make_unique<ryvhost::HistoryWriter>(store.get(), log);
  auto checkpointer = std::make_unique<ryvhost::HistoryCheckpointer>(
      path, store->database(), ryvhost::Synchronous::normal, log);
  for (std::uint32_t id = 1; id <= rounds.units(); ++id)
    writer->register_unit(id, unit_name(id), "nxr");
  while (auto round = rounds.next()) {
    writer->save_record(round->data_id, round->record.round_time, round->record.bytes.data(),
                        round->record.bytes.size());
    writer->commit();
  }
  writer->finish();
  const bool failed = writer->failed();
  checkpointer.reset();
  writer.reset();
  store.reset();
  if (failed) throw std::runtime_error("the writer dropped rounds: " + log_text.str());
}

// Empty when the file holds exactly `expected`, in order; else what differs.
std::string differs(const fs::path& path, SiteRounds expected) {
  ryvhost::HistoryStore store(path, ryvhost::HistoryStore::Mode::read_only);
  std::int64_t after = 0;
  std::size_t seen = 0;
  for (;;) {
    const auto batch = store.records_after(std::nullopt, after, 5000);
    for (const ryvhost::StoredRecord& r : batch) {
      const auto want = expected.next();
      if (!want) return "more records than written, from id " + std::to_string(r.id);
      if (r.data_id != want->data_id || r.round_time != want->record.round_time ||
          r.bytes != want->record.bytes)
        return "record " + std::to_string(seen) + " (id " + std::to_string(r.id) +
               ") reads back different from what was written";
      ++seen;
      after = r.id;
    }
    if (batch.empty()) break;
  }
  if (expected.next()) return "only " + std::to_string(seen) + " records read back";
  return {};
}

struct Growth {
  std::uint64_t stored = 0;
  std::uint64_t written = 0;
};

Growth write_file(RecordSeriesKind kind, std::int64_t rounds, std::string& fault) {
  const fs::path path = scratch() / (std::string(name_of(kind)) + "-growth.db");
  remove_database(path);
  const std::int64_t until = kFirstRound + rounds * kPollSeconds;
  const std::uint64_t written_before = written_by_process();
  write_as_host(path, SiteRounds(kind, until, false));
  Growth g;
  g.written = written_by_process() - written_before;
  g.stored = file_bytes(path) + file_bytes(path.string() + "-wal");
  fault = differs(path, SiteRounds(kind, until, false));
  remove_database(path);
  return g;
}

void BM_StoragePerRound(benchmark::State& state, RecordSeriesKind kind) {
  const std::int64_t rounds = state.range(0);
  Growth first, whole;
  for (auto _ : state) {
    std::string fault;
    first = write_file(kind, rounds, fault);
    if (fault.empty()) whole = write_file(kind, 3 * rounds, fault);
    if (!fault.empty()) {
      state.SkipWithError(fault.c_str());
      return;
    }
  }
  const double added = static_cast<double>(2 * rounds);
  state.counters["stored_B_per_round"] =
      (static_cast<double>(whole.stored) - static_cast<double>(first.stored)) / added;
  state.counters["written_B_per_round"] =
      (static_cast<double>(whole.written) - static_cast<double>(first.written)) / added;
  state.counters["file_MB"] = static_cast<double>(whole.stored) / 1e6;
}
BENCHMARK_CAPTURE(BM_StoragePerRound, realistic, RecordSeriesKind::realistic)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_StoragePerRound, distinct, RecordSeriesKind::distinct)
    ->Arg(5000)
    ->Arg(20000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// A file in schema 2's layout, by SQL: the rounds in one transaction.
void write_schema2(const fs::path& path, SiteRounds rounds) {
  remove_database(path);
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  try {
    check(sqlite3_exec(db, kSchema2, nullptr, nullptr, nullptr), db, "schema");
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
    for (std::uint32_t id = 1; id <= rounds.units(); ++id) {
      const std::string sql =
          "INSERT INTO units VALUES (" + std::to_string(id) + ", '" + unit_name(id) + "', 'nxr')";
      check(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), db, "unit");
    }
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO records(data_id, round_time, bytes) VALUES (?1, ?2, ?3)",
                             -1, &insert, nullptr),
          db, "prepare");
    while (auto round = rounds.next()) {
      sqlite3_bind_int64(insert, 1, round->data_id);
      sqlite3_bind_int64(insert, 2, round->record.round_time);
      sqlite3_bind_blob(insert, 3, round->record.bytes.data(),
                        static_cast<int>(round->record.bytes.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(insert);
      sqlite3_reset(insert);
      if (rc != SQLITE_DONE) {
        sqlite3_finalize(insert);
        check(rc, db, "insert");
      }
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), db,
          "commit");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
}

// A day of the site, in both layouts; made once per series.
struct DayFiles {
  fs::path before, after;
  std::int64_t since = kFirstRound, until = kFirstRound + kDay - 1;
  std::string fault;  // why the files cannot be compared, empty when they can
};

SiteRounds day_rounds(RecordSeriesKind kind) { return SiteRounds(kind, kFirstRound + kDay, true); }

DayFiles& day_files(RecordSeriesKind kind) {
  static std::map<RecordSeriesKind, DayFiles> made;
  if (const auto it = made.find(kind); it != made.end()) return it->second;
  DayFiles files;
  files.before = scratch() / (std::string(name_of(kind)) + "-day-schema2.db");
  files.after = scratch() / (std::string(name_of(kind)) + "-day-store.db");
  write_schema2(files.before, day_rounds(kind));
  write_as_host(files.after, day_rounds(kind));
  files.fault = differs(files.before, day_rounds(kind));
  if (files.fault.empty()) files.fault = differs(files.after, day_rounds(kind));
  return made.emplace(kind, std::move(files)).first->second;
}

// Times `before` and `after` in turns; reports both and their ratio.
template <class Read>
void time_both(benchmark::State& state, Read&& read) {
  Clock::duration before{}, after{};
  std::int64_t turns = 0;
  for (auto _ : state) {
    for (int i = 0; i < 2; ++i) {
      const bool before_now = (turns + i) % 2 == 0;
      const auto began = Clock::now();
      if (!read(before_now)) return;
      (before_now ? before : after) += Clock::now() - began;
    }
    ++turns;
  }
  const auto ms = [turns](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(turns);
  };
  state.counters["before_ms"] = ms(before);
  state.counters["after_ms"] = ms(after);
  state.counters["after_over_before"] = ms(after) / ms(before);
}

void BM_ReadDay(benchmark::State& state, RecordSeriesKind kind) {
  DayFiles& files = day_files(kind);
  if (!files.fault.empty()) {
    state.SkipWithError(files.fault.c_str());
    return;
  }
  ryvhost::HistoryStore before(files.before, ryvhost::HistoryStore::Mode::read_only);
  ryvhost::HistoryStore after(files.after, ryvhost::HistoryStore::Mode::read_only);
  const auto expected = static_cast<std::size_t>(kDay / kPollSeconds);
  std::size_t got = 0;
  time_both(state, [&](bool from_before) {
    const auto records =
        (from_before ? before : after).records_between(1, files.since, files.until, 1, kReadAtMost);
    got = records.size();
    if (got != expected) {
      state.SkipWithError(
          ("read " + std::to_string(got) + " records of " + std::to_string(expected)).c_str());
      return false;
    }
    benchmark::DoNotOptimize(records.data());
    return true;
  });
  state.counters["records"] = static_cast<double>(got);
}
BENCHMARK_CAPTURE(BM_ReadDay, realistic, RecordSeriesKind::realistic)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadDay, distinct, RecordSeriesKind::distinct)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

void BM_HttpDay(benchmark::State& state, RecordSeriesKind kind) {
  DayFiles& files = day_files(kind);
  if (!files.fault.empty()) {
    state.SkipWithError(files.fault.c_str());
    return;
  }
  const std::vector<ryv::bench::ServedUnit> units = {
      {unit_name(1), 1, std::chrono::seconds(kPollSeconds)},
      {unit_name(2), 2, std::chrono::seconds(kSecondUnitSeconds)}};
  const std::int64_t now = files.until + 1;
  ryv::bench::ServedHistory before(files.before, units, now);
  ryv::bench::ServedHistory after(files.after, units, now);
  const std::string target =
      "/api/v1/units/" + unit_name(1) + "/history?since=" + std::to_string(now - kDay) +
      "&until=" + std::to_string(now) + "&points=" + std::to_string(kDashboardPoints);
  std::size_t body = 0;
  time_both(state, [&](bool from_before) {
    const auto reply = ryv::testing::http_get((from_before ? before : after).port(), target);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + ": " + reply.body).c_str());
      return false;
    }
    if (!from_before) body = reply.body.size();
    return true;
  });
  state.counters["body_KiB"] = static_cast<double>(body) / 1024.0;
}
BENCHMARK_CAPTURE(BM_HttpDay, realistic, RecordSeriesKind::realistic)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpDay, distinct, RecordSeriesKind::distinct)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
