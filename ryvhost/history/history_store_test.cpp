// The history database: records, alarm events, transactions, retention.
#include "ryvhost/history/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/history/record_block.h"

namespace {

namespace fs = std::filesystem;
using ryvhost::AlarmEvent;
using ryvhost::HistoryStore;

constexpr std::int64_t kDay = 86400;

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("history_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    path = dir / "h.db";
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::vector<unsigned char> record(unsigned char fill) {
    std::vector<unsigned char> r(1641, fill);
    r[0] = 0x00;  // an embedded zero byte is part of the record
    return r;
  }
  static AlarmEvent event(AlarmEvent::Kind kind, const char* key, std::int64_t time) {
    return {.kind = kind,
            .time = time,
            .signal_key = key,
            .alarm_id = "2A2417001",
            .instance = 1,
            .level = 1,
            .first_text = "输出电源中断告警",
            .second_text = "主路电压异常"};
  }
  // What a second connection sees: the records stored, of every unit.
  std::size_t records() const {
    HistoryStore reader(path, HistoryStore::Mode::read_only);
    return reader.records_after(std::nullopt, 0, std::numeric_limits<int>::max()).size();
  }
  // `n` records of one round time: a run of its own, closed once a record
  // follows it, when `n` is RecordBlock::kMaxRecords.
  static void save_run(HistoryStore& store, std::uint32_t data_id, std::int64_t t,
                       std::size_t n = ryvhost::RecordBlock::kMaxRecords) {
    for (std::size_t i = 0; i < n; ++i) store.save_record(data_id, t, record(1).data(), 1641);
  }
  // What a second connection sees: the number of rows of `table`.
  long long rows(const char* table) const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK);
    sqlite3_step(st);
    const long long n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
  }

  fs::path dir, path;
};

TEST_F(History, RecordsComeBackByteForByteNewestLastPerUnit) {
  HistoryStore store(path, HistoryStore::Mode::read_write);
  store.save_record(1, 100, record(1).data(), 1641);
  store.save_record(2, 100, record(9).data(), 1641);
  store.save_record(1, 200, record(2).data(), 1641);
  store.save_record(1, 300, record(3).data(), 1641);
  store.commit();

  const auto last_two = store.last_records(1, 2);
  ASSERT_EQ(last_two.size(), 2U);
  EXPECT_EQ(last_two[0].round_time, 200);
  EXPECT_EQ(last_two[0].bytes, record(2));
  EXPECT_EQ(last_two[1].bytes, record(3));
  ASSERT_TRUE(store.last_record(2));
  EXPECT_EQ(store.last_record(2)->bytes, record(9));
  EXPECT_FALSE(store.last_record(3));
}

TEST_F(History, ARoundsWritesAppearTogetherAtCommitAndRollBackTogether) {
  HistoryStore store(path, HistoryStore::Mode::read_write);
  store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_2", 10));
  store.save_record(1, 10, record(1).data(), 1641);
  EXPECT_EQ(records(), 0U);  // not yet visible to anyone else
  EXPECT_EQ(rows("alarm_events"), 0);
  store.commit();
  EXPECT_EQ(records(), 1U);
  EXPECT_EQ(rows("alarm_events"), 1);

  store.save_record(1, 20, record(2).data(), 1641);
  store.save_analog(1, HistoryStore::AnalogKind::check, 20, "2A2630401", "in_va", 231.5, 1);
  store.rollback();
  store.commit();
  EXPECT_EQ(records(), 1U);
  EXPECT_EQ(rows("analog_events"), 0);
}

// A record is stored as its changes from the one before it: one rolled
// back must not be what the next is stored against, nor a run closed in a
// transaction rolled back stay closed. Each record is read back exact.
TEST_F(History, RecordsAfterARollbackAreStoredAgainstWhatWasCommitted) {
  const auto numbered = [](int i) {
    auto r = record(static_cast<unsigned char>(i % 7));
    r[100] = static_cast<unsigned char>(i);
    r[101] = static_cast<unsigned char>(i >> 8);
    return r;
  };
  std::vector<std::vector<unsigned char>> kept;
  {
    HistoryStore store(path, HistoryStore::Mode::read_write);
    const int runs = 2 * static_cast<int>(ryvhost::RecordBlock::kMaxRecords) + 30;
    for (int i = 0; i < runs; ++i) {
      const auto r = numbered(i);
      store.save_record(1, 1000 + i, r.data(), r.size());
      if (i % 3 == 1) {
        store.rollback();
      } else {
        store.commit();
        kept.push_back(r);
      }
    }
    // A run closed, then rolled back: the records before it stay in the open run.
    for (int i = 0; i < 300; ++i) store.save_record(1, 5000 + i, numbered(5000 + i).data(), 1641);
    store.rollback();
    const auto last = numbered(9999);
    store.save_record(1, 9999, last.data(), last.size());
    store.commit();
    kept.push_back(last);
  }
  for (const auto mode : {HistoryStore::Mode::read_only, HistoryStore::Mode::read_write}) {
    HistoryStore store(path, mode);
    const auto all = store.last_records(1, 10000);
    ASSERT_EQ(all.size(), kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(all[i].bytes, kept[i]) << i;
  }
}

TEST_F(History, IsInWalModeAndReopensWithItsData) {
  {
    HistoryStore store(path, HistoryStore::Mode::read_write, ryvhost::Synchronous::full);
    store.register_unit(7, "ups-7", "nxr");
    store.save_record(7, 5, record(5).data(), 1641);
  }  // closing commits what is open
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  sqlite3_step(st);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(db);

  HistoryStore reader(path, HistoryStore::Mode::read_only);
  ASSERT_TRUE(reader.last_record(7));
  EXPECT_EQ(reader.last_record(7)->bytes, record(5));
  EXPECT_EQ(reader.data_id_of("ups-7"), 7U);
}

TEST_F(History, TextIsStoredAsDataNeverAsSql) {
  const std::string name = "ups'); DROP TABLE records; --";
  HistoryStore store(path, HistoryStore::Mode::read_write);
  store.register_unit(1, name, "nxr");
  AlarmEvent e = event(AlarmEvent::Kind::raise, "K'\"", 1);
  e.first_text = "'; DELETE FROM alarm_events; --";
  store.save_alarm_event(1, e);
  store.save_record(1, 1, record(1).data(), 1641);
  store.commit();
  ASSERT_EQ(store.units().size(), 1U);
  EXPECT_EQ(store.units()[0].name, name);
  const auto events = store.alarm_events(1, 10);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event.signal_key, "K'\"");
  EXPECT_EQ(events[0].event.first_text, e.first_text);
  EXPECT_EQ(events[0].unit, name);
  EXPECT_EQ(records(), 1U);
}

TEST_F(History, ActiveAlarmsAreThoseWhoseLatestEventIsARaise) {
  HistoryStore store(path, HistoryStore::Mode::read_write);
  store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_2", 1));
  store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_3", 2));
  store.save_alarm_event(2, event(AlarmEvent::Kind::raise, "NXR_2", 3));
  store.save_alarm_event(1, event(AlarmEvent::Kind::clear, "NXR_2", 4));
  store.commit();

  const auto active = store.active_alarms(1);
  ASSERT_EQ(active.size(), 1U);
  EXPECT_EQ(active[0].event.signal_key, "NXR_3");
  EXPECT_EQ(store.active_alarms(std::nullopt).size(), 2U);

  const auto last_two = store.alarm_events(1, 2);  // oldest first
  ASSERT_EQ(last_two.size(), 2U);
  EXPECT_EQ(last_two[0].event.signal_key, "NXR_3");
  EXPECT_EQ(last_two[1].event.kind, AlarmEvent::Kind::clear);
  EXPECT_EQ(last_two[1].event.first_text, "输出电源中断告警");
}

TEST_F(History, RetentionKeepsEachUnitsNewestRecordAndEachAlarmsLatestEvent) {
  const std::int64_t now = 100 * kDay;
  constexpr auto kRun = ryvhost::RecordBlock::kMaxRecords;
  struct Case {
    int retention_days;
    std::size_t records_left;
    long long events_left, analog_left;
  };
  // Unit 1: a run of records at day 10, one at day 50, and its open run
  // at day 95; unit 2: one record at day 10, its open run. Alarm NXR_2
  // raised at day 10 and cleared at day 20; NXR_3 raised at day 10 and
  // still active. Analog checks at days 10 and 95.
  const Case cases[] = {
      {0, 2 * kRun + 2, 3, 2},  // keeps everything
      {30, 2, 2, 1},            // day 95 and unit 2's only record; NXR_2's clear and NXR_3's raise
      {60, kRun + 2, 2, 1},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    HistoryStore store(path, HistoryStore::Mode::read_write, ryvhost::Synchronous::normal,
                       c.retention_days);
    for (int day : {10, 50}) save_run(store, 1, day * kDay);
    store.save_record(1, 95 * kDay, record(1).data(), 1641);
    store.save_record(2, 10 * kDay, record(2).data(), 1641);
    store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_2", 10 * kDay));
    store.save_alarm_event(1, event(AlarmEvent::Kind::clear, "NXR_2", 20 * kDay));
    store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_3", 10 * kDay));
    store.save_analog(1, HistoryStore::AnalogKind::report, 10 * kDay, "in_va", "", 1, 0);
    store.save_analog(1, HistoryStore::AnalogKind::report, 95 * kDay, "in_va", "", 2, 0);
    store.prune(now);
    EXPECT_EQ(records(), c.records_left) << c.retention_days;
    EXPECT_EQ(rows("alarm_events"), c.events_left) << c.retention_days;
    EXPECT_EQ(rows("analog_events"), c.analog_left) << c.retention_days;
    EXPECT_EQ(store.active_alarms(1).size(), 1U) << c.retention_days;
    EXPECT_TRUE(store.last_record(2)) << c.retention_days;
    EXPECT_EQ(store.last_record(1)->round_time, 95 * kDay) << c.retention_days;
  }
}

// Much due at once (a host off for weeks, a retention lowered) goes in
// passes of a bounded size, one at each call, until none is left.
TEST_F(History, MuchDueAtOnceIsRemovedInBoundedPassesAtTheNextCalls) {
  constexpr auto kRun = ryvhost::RecordBlock::kMaxRecords;
  HistoryStore store(path, HistoryStore::Mode::read_write, ryvhost::Synchronous::normal, 30);
  const int old_runs = 2 * HistoryStore::kPruneBlocks + 10;
  for (int i = 0; i < old_runs; ++i) save_run(store, 1, kDay + i);
  store.save_record(1, kDay + old_runs, record(1).data(), 1641);  // unit 1's open run
  store.save_record(2, kDay, record(2).data(), 1641);             // unit 2's only, and newest
  store.commit();
  const std::int64_t now = 100 * kDay;
  int passes = 0;
  std::size_t left = records();
  for (bool more = true; more && passes < 10; ++passes) {
    more = store.prune(now);
    const std::size_t now_left = records();
    EXPECT_LE(left - now_left, HistoryStore::kPruneBlocks * kRun) << "pass " << passes;
    left = now_left;
  }
  EXPECT_EQ(passes, 3);
  // Unit 1's newest and unit 2's only record stay, whatever their age.
  EXPECT_EQ(records(), 2U);
  EXPECT_TRUE(store.last_record(1));
  EXPECT_TRUE(store.last_record(2));
  // The next pass is due in an hour again, not at once.
  store.save_record(1, now, record(1).data(), 1641);
  store.prune_if_due(now + 60);
  store.commit();
  EXPECT_EQ(records(), 3U);
}

// A wall clock set back (by hand, by NTP after a bad start) must not stop
// retention until the clock has caught up with the last pass: the pass
// runs at once, from the new time, and hourly from there.
TEST_F(History, RetentionGoesOnAfterTheClockIsSetBackBelowTheLastPass) {
  constexpr int kRetentionDays = 30;
  constexpr std::int64_t kHour = 3600;
  constexpr auto kRun = ryvhost::RecordBlock::kMaxRecords;
  const std::int64_t last_pass = 100 * kDay;
  const struct {
    const char* name;
    std::int64_t set_back;
  } cases[] = {
      {"a second", 1},
      {"half an hour", kHour / 2},
      {"a week", 7 * kDay},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    HistoryStore store(path, HistoryStore::Mode::read_write, ryvhost::Synchronous::normal,
                       kRetentionDays);
    store.prune_if_due(last_pass);
    const std::int64_t now = last_pass - c.set_back;
    const std::int64_t cutoff = now - kRetentionDays * kDay;
    // Unit 1's newest stays whatever its age: the old runs are before it.
    for (std::int64_t t : {cutoff - 2 * kHour, cutoff - kHour / 2}) save_run(store, 1, t);
    store.save_record(1, now, record(1).data(), 1641);
    store.commit();
    store.prune_if_due(now);
    store.commit();
    EXPECT_EQ(records(), 1U) << "retention waited for the clock to pass its last pass";
    // The next pass an hour later by the new clock, still before the old one.
    save_run(store, 1, now + kHour - kRetentionDays * kDay - 1);
    store.save_record(1, now + kHour, record(1).data(), 1641);
    store.commit();
    store.prune_if_due(now + kHour - 1);
    store.commit();
    EXPECT_EQ(records(), kRun + 2) << "a pass before the hour was up";
    store.prune_if_due(now + kHour);
    store.commit();
    EXPECT_EQ(records(), 2U) << "no pass an hour after the clock was set back";
  }
}

TEST_F(History, ReadingRefusesAFileThatIsNotAHistoryDatabase) {
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "CREATE TABLE other(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  EXPECT_THROW(HistoryStore(path, HistoryStore::Mode::read_only), ryvhost::SqliteError);
  EXPECT_THROW(HistoryStore(dir / "missing.db", HistoryStore::Mode::read_only),
               ryvhost::SqliteError);
}

using SliceStart = HistoryStore::SliceStart;

// What records_between() must pick, from every record of the unit as
// saved: those of the range in the order of (round time, id); the first
// of each slice (slices from `since` by the offset from it, at multiples by
// integer division), or each record when not thinned; the newest `n`. Ids,
// oldest first.
struct Saved {
  std::int64_t id, time;
};
std::vector<std::int64_t> expected_picks(std::vector<Saved> saved, std::int64_t since,
                                         std::int64_t until, std::int64_t every, int n,
                                         SliceStart start) {
  std::erase_if(saved, [&](const Saved& r) { return r.time < since || r.time > until; });
  std::stable_sort(saved.begin(), saved.end(), [](const Saved& a, const Saved& b) {
    return a.time != b.time ? a.time < b.time : a.id < b.id;
  });
  const bool thinned = every > 1 || start == SliceStart::since;
  const std::int64_t length = std::max<std::int64_t>(every, 1);
  const auto slice = [&](std::int64_t t) -> std::uint64_t {
    if (start == SliceStart::since)
      return (static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(since)) /
             static_cast<std::uint64_t>(length);
    return static_cast<std::uint64_t>(t / length);
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < saved.size(); ++i)
    if (!thinned || i == 0 || slice(saved[i].time) != slice(saved[i - 1].time))
      ids.push_back(saved[i].id);
  if (ids.size() > static_cast<std::size_t>(n)) ids.erase(ids.begin(), ids.end() - n);
  return ids;
}

// The statements a connection starts, by their SQL text.
class StatementLog {
 public:
  explicit StatementLog(sqlite3* db) : db_(db) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::started, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;
  std::map<std::string, int> runs;  // how often each started

 private:
  static int started(unsigned, void* self, void* stmt, void*) {
    ++static_cast<StatementLog*>(self)->runs[sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))];
    return 0;
  }
  sqlite3* db_;
};

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST_F(History, SlicesSoughtOneByOnePickWhatTheWholeRangeQueryPicked) {
  HistoryStore store(path, HistoryStore::Mode::read_write);
  std::map<std::uint32_t, std::vector<Saved>> saved;
  std::int64_t id = 0;
  const auto save = [&](std::uint32_t unit, std::int64_t t, unsigned char fill) {
    store.save_record(unit, t, record(fill).data(), 1641);
    saved[unit].push_back({++id, t});
  };
  // Unit 1: rounds from -40 s to 400 s, one to three seconds apart, two in
  // some seconds, none from 100 to 200; unit 2's between them. Unit 3:
  // rounds in runs of many records, two to four a second, with its clock
  // set back twice, by 90 s at 50 s and by 300 s at 350 s, so that its
  // runs overlap in time.
  for (std::int64_t t = -40, step = 0; t <= 400; t += 1 + step % 3, ++step) {
    if (t >= 100 && t < 200) continue;
    save(1, t, 1);
    if (step % 5 == 0) save(1, t, 2);
    save(2, t, 9);
  }
  for (std::int64_t clock = -40, step = 0; clock <= 400; ++clock, ++step) {
    const std::int64_t t = clock - (clock >= 50 ? 90 : 0) - (clock >= 350 ? 300 : 0);
    for (int k = 0; k < 2 + step % 3; ++k) save(3, t, static_cast<unsigned char>(k));
  }
  store.commit();
  StatementLog log(store.database().handle());
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {kMin, kMax}, {-40, 400}, {-15, 15}, {0, 0},     {5, 5},
      {90, 210},    {120, 180}, {37, 321}, {401, 500}, {-400, -1},
  };
  int compared = 0;
  for (const std::uint32_t unit : {1U, 3U})
    for (const SliceStart start : {SliceStart::multiples, SliceStart::since})
      for (const auto& [since, until] : ranges)
        for (std::int64_t every : {0, 1, 2, 3, 7, 60, 1000})
          for (int n : {1, 2, 5, 1000}) {
            const std::uint64_t examined =
                HistoryStore::rows_examined(since, until, every, n, start);
            if (examined > 100000) continue;
            log.runs.clear();
            std::vector<std::int64_t> ids;
            for (const auto& r : store.records_between(unit, since, until, every, n, start)) {
              EXPECT_EQ(r.data_id, unit);
              ids.push_back(r.id);
            }
            const std::string where =
                "unit " + std::to_string(unit) + " " + std::to_string(since) + ".." +
                std::to_string(until) + " every " + std::to_string(every) + " n " +
                std::to_string(n) + (start == SliceStart::since ? " from since" : " at multiples");
            EXPECT_EQ(ids, expected_picks(saved[unit], since, until, every, n, start)) << where;
            // Runs decoded: only those that hold what is picked, where the
            // unit's clock ran on.
            int decoded = 0;
            for (const auto& [sql, runs] : log.runs)
              if (sql.find("SELECT bytes FROM record_blocks") != std::string::npos) decoded += runs;
            if (unit == 1) {
              EXPECT_LE(static_cast<std::uint64_t>(decoded), std::min<std::uint64_t>(examined, 4))
                  << where;
            }
            ++compared;
          }
  EXPECT_GT(compared, 800);
}

TEST_F(History, RowsExaminedCountTheSlicesAsEitherStartMakesThem) {
  const struct {
    std::int64_t since, until, every;
    int n;
    std::uint64_t rows;
    SliceStart start = SliceStart::multiples;
  } cases[] = {
      {0, 9, 0, 5, 5},  // not thinned: at most n
      {0, 9, 1, 5, 5},
      {0, 9, 10, 5, 1},
      {0, 10, 10, 5, 2},
      {-5, 5, 10, 1, 1},  // the slice of 0 lies on both sides of it
      {-15, 5, 10, 1, 2},
      {kMin, kMax, 2, 1, std::uint64_t{1} << 63},
      {kMin, kMax, 0, 7, 7},
      {10, 9, 2, 5, 0},
      {0, 2592000, 1296, 2000, 2001},  // 30 days in slices at multiples of 1296 s
      // From since: the slices of the offset from it.
      {5, 14, 10, 5, 1, SliceStart::since},
      {5, 15, 10, 5, 2, SliceStart::since},
      {-5, 5, 10, 1, 2, SliceStart::since},
      {0, 9, 1, 5, 10, SliceStart::since},  // one a second, however few the limit
      {0, 9, 0, 5, 10, SliceStart::since},
      {0, 3600, 4, 1000, 901, SliceStart::since},  // an hour in 1000 points
      {kMin, kMax, 2, 1, std::uint64_t{1} << 63, SliceStart::since},
      {kMin, kMax, 1, 1, std::numeric_limits<std::uint64_t>::max(), SliceStart::since},
      {10, 9, 2, 5, 0, SliceStart::since},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HistoryStore::rows_examined(c.since, c.until, c.every, c.n, c.start), c.rows)
        << c.since << ".." << c.until << " every " << c.every
        << (c.start == SliceStart::since ? " from since" : "");
}

// The plan SQLite makes for `sql`, one detail per line.
std::string query_plan(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr),
            SQLITE_OK)
      << sql;
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW)
    plan += reinterpret_cast<const char*>(sqlite3_column_text(st, 3)) + std::string("\n");
  sqlite3_finalize(st);
  return plan;
}

TEST_F(History, EveryReadOfARequestGoesByTheIndexMadeForIt) {
  HistoryStore store(path, HistoryStore::Mode::read_write);
  store.register_unit(1, "ups-1", "nxr");
  // Unit 1's records in closed runs and its open one.
  for (int t = 0; t < 600; ++t) store.save_record(1U + t % 2U, t, record(1).data(), 1641);
  store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_2", 10));
  store.set_outbox_mark("mqtt", 0);
  store.commit();
  sqlite3* db = store.database().handle();
  // A unit's runs by time, its open run, a closed run's bytes, the units
  // with open runs.
  const char* kRunsByTime = "USING INDEX record_blocks_by_unit_time (data_id=? AND last_time>?)";
  const char* kTail = "USING INDEX record_tail_by_unit (data_id=?)";
  const char* kRun = "USING INTEGER PRIMARY KEY (rowid=?)";
  const char* kTailUnits = "USING COVERING INDEX record_tail_by_unit";
  // What each read must use: an index of its own table (or the table's
  // own key), never a scan of it or a sort of what it found.
  const struct {
    const char* what;
    std::function<void()> read;
    std::vector<const char*> uses;  // one of them
  } reads[] = {
      {"HTTP history, the newest records",
       [&] { store.records_between(1, 0, 560, 0, 5); },
       {kRunsByTime, kTail, kRun}},
      {"HTTP history, every",
       [&] { store.records_between(1, 0, 560, 7, 1000); },
       {kRunsByTime, kTail, kRun}},
      {"HTTP history, points",
       [&] { store.records_between(1, 0, 560, 3, 1000, SliceStart::since); },
       {kRunsByTime, kTail, kRun}},
      {"HTTP alarm log",
       [&] { store.alarm_events_between(std::nullopt, 0, 40, 100); },
       {"USING INDEX alarm_events_by_time (time>? AND time<?)"}},
      {"HTTP alarm log of a unit",
       [&] { store.alarm_events_between(1, 0, 40, 100); },
       {"USING INDEX alarm_events_by_unit_time (data_id=? AND time>? AND time<?)"}},
      {"MQTT outbox",
       [&] { store.alarm_events_after(0, 20); },
       {"USING INTEGER PRIMARY KEY (rowid>?)"}},
      {"MQTT outbox, where it starts", [&] { store.last_event_id(); }, {"SEARCH alarm_events"}},
      {"MQTT outbox mark",
       [&] { store.outbox_mark("mqtt"); },
       {"USING INDEX sqlite_autoindex_outbox_marks_1 (name=?)"}},
      {"history command",
       [&] { store.last_records(1, 300); },
       {kTail, kRun, "USING INDEX record_blocks_by_unit (data_id=?)"}},
      {"history command, following: anything new",
       [&] { store.last_record_id(); },
       {"SEARCH record_tail", "USING COVERING INDEX record_blocks_by_id"}},
      {"history command, following",
       [&] { store.records_after(std::nullopt, 10, 256); },
       {kTail, kRun, kTailUnits, "USING INDEX record_blocks_by_id (last_id>?)"}},
      {"history command, following a unit",
       [&] { store.records_after(1, 10, 256); },
       {kTail, kRun, kTailUnits, "USING INDEX record_blocks_by_id (last_id>?)"}},
      {"alarms command, a unit",
       [&] { store.alarm_events(1, 10); },
       {"USING INDEX alarm_events_by_unit_time (data_id=?)"}},
  };
  for (const auto& r : reads) {
    StatementLog log(db);
    r.read();
    int queries = 0;
    for (const auto& [sql, runs] : log.runs) {
      if (sql.rfind("SELECT", 0) != 0) continue;  // the snapshot's savepoint
      ++queries;
      const std::string plan = query_plan(db, sql);
      EXPECT_TRUE(std::any_of(r.uses.begin(), r.uses.end(),
                              [&](const char* use) { return plan.find(use) != std::string::npos; }))
          << r.what << ": " << sql << "\n"
          << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << r.what << ": sorts\n" << plan;
      for (const char* scan :
           {"SCAN record_blocks", "SCAN record_tail", "SCAN alarm_events", "SCAN e\n"})
        EXPECT_EQ(plan.find(scan), std::string::npos) << r.what << ": scans\n" << plan;
    }
    EXPECT_GT(queries, 0) << r.what;
  }
}

TEST_F(History, AFileOfSchemaOneIsReadAsItIsAndUpgradedInPlace) {
  // Records of other sizes than the NXR's, and more than a run, so that
  // moving them closes runs.
  constexpr int kMore = 300;
  {
    // The layout of schema 1, as the host wrote it before the indexes by time.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, R"sql(
      PRAGMA journal_mode = WAL;
      CREATE TABLE units(data_id INTEGER PRIMARY KEY, name TEXT NOT NULL,
                         device_type TEXT NOT NULL);
      CREATE TABLE records(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,
                           round_time INTEGER NOT NULL, bytes BLOB NOT NULL);
      CREATE INDEX records_by_unit ON records(data_id, id);
      CREATE INDEX records_by_time ON records(round_time);
      CREATE TABLE alarm_events(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,
        time INTEGER NOT NULL, event TEXT NOT NULL CHECK(event IN ('raise', 'clear')),
        signal_key TEXT NOT NULL, alarm_id TEXT NOT NULL, instance INTEGER NOT NULL,
        level INTEGER NOT NULL, first_text TEXT NOT NULL, second_text TEXT NOT NULL);
      CREATE INDEX alarm_events_by_key
        ON alarm_events(data_id, signal_key, alarm_id, instance, id);
      CREATE TABLE analog_events(id INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,
        time INTEGER NOT NULL, kind TEXT NOT NULL CHECK(kind IN ('check', 'report')),
        key TEXT NOT NULL, name TEXT NOT NULL, value REAL, level INTEGER NOT NULL);
      CREATE INDEX analog_events_by_time ON analog_events(time);
      CREATE TABLE outbox_marks(name TEXT PRIMARY KEY, last_event_id INTEGER NOT NULL);
      INSERT INTO units VALUES (1, 'ups-1', 'nxr');
      INSERT INTO records(data_id, round_time, bytes) VALUES (1, 10, x'01'), (2, 10, x'09'),
        (1, 20, x'02'), (1, 30, x'03');
      WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300)
        INSERT INTO records(data_id, round_time, bytes) SELECT 2, 100 + i, zeroblob(i % 7) FROM n;
      INSERT INTO alarm_events(data_id, time, event, signal_key, alarm_id, instance, level,
        first_text, second_text) VALUES (1, 20, 'raise', 'NXR_2', '2A2417001', 1, 1, 'a', 'b');
      PRAGMA user_version = 1;
    )sql",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }
  const auto times = [](const std::vector<ryvhost::StoredRecord>& rows) {
    std::vector<std::int64_t> t;
    for (const auto& r : rows) t.push_back(r.round_time);
    return t;
  };
  const auto version = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr);
    sqlite3_step(st);
    const int v = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return v;
  };
  {
    HistoryStore reader(path, HistoryStore::Mode::read_only);
    EXPECT_EQ(times(reader.records_between(1, 0, 100, 15, 10)),
              (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(reader.alarm_events_between(1, 0, 100, 10).size(), 1U);
    EXPECT_FALSE(reader.upgraded_from());
  }
  EXPECT_EQ(version(), 1) << "reading changes nothing";
  {
    HistoryStore writer(path, HistoryStore::Mode::read_write);
    EXPECT_EQ(writer.upgraded_from(), 1);
    EXPECT_EQ(writer.upgrade().records_moved, 4 + kMore);
    EXPECT_TRUE(writer.upgrade().compacted);
    EXPECT_EQ(times(writer.records_between(1, 0, 100, 0, 10)),
              (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(writer.alarm_events_between(std::nullopt, 0, 100, 10).size(), 1U);
    EXPECT_EQ(writer.units().size(), 1U);
  }
  EXPECT_EQ(version(), HistoryStore::kSchemaVersion);
  EXPECT_EQ(rows("sqlite_master WHERE name IN ('alarm_events_by_time', "
                 "'alarm_events_by_unit_time')"),
            2);
  EXPECT_EQ(rows("sqlite_master WHERE name = 'records'"), 0) << "the rows are gone";
  EXPECT_EQ(rows("pragma_page_size WHERE page_size = 1024"), 1) << "rewritten in small pages";
  HistoryStore again(path, HistoryStore::Mode::read_write);
  EXPECT_FALSE(again.upgraded_from()) << "upgraded once";
  // Every record as it was, its id kept.
  const auto all = again.records_after(std::nullopt, 0, 1000);
  ASSERT_EQ(all.size(), 4U + kMore);
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].id, static_cast<std::int64_t>(i) + 1);
    if (i >= 4) {
      EXPECT_EQ(all[i].bytes, std::vector<unsigned char>((i - 3) % 7)) << i;
    }
  }
  EXPECT_EQ(all[1].bytes, std::vector<unsigned char>{0x09});
  EXPECT_EQ(all[3].bytes, std::vector<unsigned char>{0x03});
}

}  // namespace
