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
  EXPECT_EQ(rows("records"), 0);  // not yet visible to anyone else
  EXPECT_EQ(rows("alarm_events"), 0);
  store.commit();
  EXPECT_EQ(rows("records"), 1);
  EXPECT_EQ(rows("alarm_events"), 1);

  store.save_record(1, 20, record(2).data(), 1641);
  store.save_analog(1, HistoryStore::AnalogKind::check, 20, "2A2630401", "in_va", 231.5, 1);
  store.rollback();
  store.commit();
  EXPECT_EQ(rows("records"), 1);
  EXPECT_EQ(rows("analog_events"), 0);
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
  EXPECT_EQ(rows("records"), 1);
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
  struct Case {
    int retention_days;
    long long records_left, events_left, analog_left;
  };
  // Unit 1: records at days 10, 50, 95; unit 2: one record at day 10.
  // Alarm NXR_2 raised at day 10 and cleared at day 20; NXR_3 raised at day
  // 10 and still active. Analog checks at days 10 and 95.
  const Case cases[] = {
      {0, 4, 3, 2},   // keeps everything
      {30, 2, 2, 1},  // day 95 and unit 2's only record; NXR_2's clear and NXR_3's raise
      {60, 3, 2, 1},
  };
  for (const Case& c : cases) {
    fs::remove(path);
    fs::remove(path.string() + "-wal");
    fs::remove(path.string() + "-shm");
    HistoryStore store(path, HistoryStore::Mode::read_write, ryvhost::Synchronous::normal,
                       c.retention_days);
    for (int day : {10, 50, 95}) store.save_record(1, day * kDay, record(1).data(), 1641);
    store.save_record(2, 10 * kDay, record(2).data(), 1641);
    store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_2", 10 * kDay));
    store.save_alarm_event(1, event(AlarmEvent::Kind::clear, "NXR_2", 20 * kDay));
    store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_3", 10 * kDay));
    store.save_analog(1, HistoryStore::AnalogKind::report, 10 * kDay, "in_va", "", 1, 0);
    store.save_analog(1, HistoryStore::AnalogKind::report, 95 * kDay, "in_va", "", 2, 0);
    store.prune(now);
    EXPECT_EQ(rows("records"), c.records_left) << c.retention_days;
    EXPECT_EQ(rows("alarm_events"), c.events_left) << c.retention_days;
    EXPECT_EQ(rows("analog_events"), c.analog_left) << c.retention_days;
    EXPECT_EQ(store.active_alarms(1).size(), 1U) << c.retention_days;
    EXPECT_TRUE(store.last_record(2)) << c.retention_days;
  }
}

// Much due at once (a host off for weeks, a retention lowered) goes in
// passes of a bounded size, one at each call, until none is left.
TEST_F(History, MuchDueAtOnceIsRemovedInBoundedPassesAtTheNextCalls) {
  HistoryStore store(path, HistoryStore::Mode::read_write, ryvhost::Synchronous::normal, 30);
  const int old_rounds = 2 * HistoryStore::kPruneBatch + 500;
  for (int i = 0; i < old_rounds; ++i) store.save_record(1, kDay + i, record(1).data(), 1641);
  store.save_record(2, kDay, record(2).data(), 1641);  // unit 2's only, and newest
  store.commit();
  const std::int64_t now = 100 * kDay;
  int passes = 0;
  long long left = rows("records");
  for (bool more = true; more && passes < 10; ++passes) {
    more = store.prune(now);
    const long long now_left = rows("records");
    EXPECT_LE(left - now_left, HistoryStore::kPruneBatch) << "pass " << passes;
    left = now_left;
  }
  EXPECT_EQ(passes, 3);
  // Unit 1's newest and unit 2's only record stay, whatever their age.
  EXPECT_EQ(rows("records"), 2);
  EXPECT_TRUE(store.last_record(1));
  EXPECT_TRUE(store.last_record(2));
  // The next pass is due in an hour again, not at once.
  store.save_record(1, now, record(1).data(), 1641);
  store.prune_if_due(now + 60);
  store.commit();
  EXPECT_EQ(rows("records"), 3);
}

// A wall clock set back (by hand, by NTP after a bad start) must not stop
// retention until the clock has caught up with the last pass: the pass
// runs at once, from the new time, and hourly from there.
TEST_F(History, RetentionGoesOnAfterTheClockIsSetBackBelowTheLastPass) {
  constexpr int kRetentionDays = 30;
  constexpr std::int64_t kHour = 3600;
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
    // Unit 1's newest stays whatever its age: the old ones are before it.
    for (std::int64_t t : {cutoff - 2 * kHour, cutoff - kHour / 2, now})
      store.save_record(1, t, record(1).data(), 1641);
    store.commit();
    store.prune_if_due(now);
    store.commit();
    EXPECT_EQ(rows("records"), 1) << "retention waited for the clock to pass its last pass";
    // The next pass an hour later by the new clock, still before the old one.
    store.save_record(1, now + kHour - kRetentionDays * kDay - 1, record(1).data(), 1641);
    store.save_record(1, now + kHour, record(1).data(), 1641);
    store.commit();
    store.prune_if_due(now + kHour - 1);
    store.commit();
    EXPECT_EQ(rows("records"), 3) << "a pass before the hour was up";
    store.prune_if_due(now + kHour);
    store.commit();
    EXPECT_EQ(rows("records"), 2) << "no pass an hour after the clock was set back";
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

// What records_between() read before it sought slice by slice: one query
// over every round of the range, grouped (slices from `since` grouped by
// the offset from it). Its ids, oldest first.
std::vector<std::int64_t> whole_range_query(const fs::path& path, std::uint32_t data_id,
                                            std::int64_t since, std::int64_t until,
                                            std::int64_t every, int n, SliceStart start) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(
                db,
                "SELECT id FROM records WHERE id IN ("
                "SELECT min(id) FROM records WHERE data_id = ?1 AND round_time BETWEEN ?2 AND ?3 "
                "GROUP BY CASE WHEN ?6 THEN (round_time - ?2) / max(?4, 1) "
                "WHEN ?4 <= 1 THEN id ELSE round_time / ?4 END) "
                "ORDER BY id DESC LIMIT ?5",
                -1, &st, nullptr),
            SQLITE_OK);
  sqlite3_bind_int64(st, 1, data_id);
  sqlite3_bind_int64(st, 2, since);
  sqlite3_bind_int64(st, 3, until);
  sqlite3_bind_int64(st, 4, every);
  sqlite3_bind_int64(st, 5, n);
  sqlite3_bind_int(st, 6, start == SliceStart::since ? 1 : 0);
  std::vector<std::int64_t> ids;
  while (sqlite3_step(st) == SQLITE_ROW) ids.insert(ids.begin(), sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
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
  // Unit 1: rounds from -40 s to 400 s, one to three seconds apart, two in
  // some seconds, none from 100 to 200; unit 2's between them.
  for (std::int64_t t = -40, step = 0; t <= 400; t += 1 + step % 3, ++step) {
    if (t >= 100 && t < 200) continue;
    store.save_record(1, t, record(1).data(), 1641);
    if (step % 5 == 0) store.save_record(1, t, record(2).data(), 1641);
    store.save_record(2, t, record(9).data(), 1641);
  }
  store.commit();
  StatementLog log(store.database().handle());
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {kMin, kMax}, {-40, 400}, {-15, 15}, {0, 0},     {5, 5},
      {90, 210},    {120, 180}, {37, 321}, {401, 500},
  };
  int compared = 0;
  for (const SliceStart start : {SliceStart::multiples, SliceStart::since})
    for (const auto& [since, until] : ranges)
      for (std::int64_t every : {0, 1, 2, 3, 7, 60, 1000})
        for (int n : {1, 2, 5, 1000}) {
          const std::uint64_t examined = HistoryStore::rows_examined(since, until, every, n, start);
          if (examined > 100000) continue;
          log.runs.clear();
          std::vector<std::int64_t> ids;
          for (const auto& r : store.records_between(1, since, until, every, n, start)) {
            EXPECT_EQ(r.data_id, 1U);
            ids.push_back(r.id);
          }
          const std::string where = std::to_string(since) + ".." + std::to_string(until) +
                                    " every " + std::to_string(every) + " n " + std::to_string(n) +
                                    (start == SliceStart::since ? " from since" : " at multiples");
          EXPECT_EQ(ids, whole_range_query(path, 1, since, until, every, n, start)) << where;
          int seeks = 0;
          for (const auto& [sql, runs] : log.runs)
            if (sql.find("FROM records") != std::string::npos) seeks += runs;
          const bool thinned = every > 1 || start == SliceStart::since;
          EXPECT_LE(static_cast<std::uint64_t>(seeks),
                    std::max<std::uint64_t>(1, thinned ? examined : 1))
              << where;
          ++compared;
        }
  EXPECT_GT(compared, 400);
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
  for (int t = 0; t < 50; ++t) store.save_record(1U + t % 2U, t, record(1).data(), 1641);
  store.save_alarm_event(1, event(AlarmEvent::Kind::raise, "NXR_2", 10));
  store.set_outbox_mark("mqtt", 0);
  store.commit();
  sqlite3* db = store.database().handle();
  // What each read must use: an index of its own table (or the table's
  // own key), never a scan of it or a sort of what it found.
  const struct {
    const char* what;
    std::function<void()> read;
    const char* uses;
  } reads[] = {
      {"HTTP history, the newest records", [&] { store.records_between(1, 0, 40, 0, 5); },
       "USING INDEX records_by_unit_time (data_id=? AND round_time>? AND round_time<?)"},
      {"HTTP history, every", [&] { store.records_between(1, 0, 40, 7, 1000); },
       "USING INDEX records_by_unit_time (data_id=? AND round_time>? AND round_time<?)"},
      {"HTTP history, points", [&] { store.records_between(1, 0, 40, 3, 1000, SliceStart::since); },
       "USING INDEX records_by_unit_time (data_id=? AND round_time>? AND round_time<?)"},
      {"HTTP alarm log", [&] { store.alarm_events_between(std::nullopt, 0, 40, 100); },
       "USING INDEX alarm_events_by_time (time>? AND time<?)"},
      {"HTTP alarm log of a unit", [&] { store.alarm_events_between(1, 0, 40, 100); },
       "USING INDEX alarm_events_by_unit_time (data_id=? AND time>? AND time<?)"},
      {"MQTT outbox", [&] { store.alarm_events_after(0, 20); },
       "USING INTEGER PRIMARY KEY (rowid>?)"},
      {"MQTT outbox, where it starts", [&] { store.last_event_id(); }, "SEARCH alarm_events"},
      {"MQTT outbox mark", [&] { store.outbox_mark("mqtt"); },
       "USING INDEX sqlite_autoindex_outbox_marks_1 (name=?)"},
      {"history command", [&] { store.last_records(1, 10); },
       "USING INDEX records_by_unit (data_id=?)"},
      {"history command, following: anything new", [&] { store.last_record_id(); },
       "SEARCH records"},
      {"history command, following", [&] { store.records_after(std::nullopt, 10, 256); },
       "USING INTEGER PRIMARY KEY (rowid>?)"},
      {"history command, following a unit", [&] { store.records_after(1, 10, 256); },
       "USING INTEGER PRIMARY KEY (rowid>?)"},
      {"alarms command, a unit", [&] { store.alarm_events(1, 10); },
       "USING INDEX alarm_events_by_unit_time (data_id=?)"},
  };
  for (const auto& r : reads) {
    StatementLog log(db);
    r.read();
    int queries = 0;
    for (const auto& [sql, runs] : log.runs) {
      if (sql.rfind("SELECT", 0) != 0) continue;  // the snapshot's savepoint
      ++queries;
      const std::string plan = query_plan(db, sql);
      EXPECT_NE(plan.find(r.uses), std::string::npos) << r.what << ": " << sql << "\n" << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << r.what << ": sorts\n" << plan;
      for (const char* scan : {"SCAN records", "SCAN alarm_events", "SCAN e\n"})
        EXPECT_EQ(plan.find(scan), std::string::npos) << r.what << ": scans\n" << plan;
    }
    EXPECT_GT(queries, 0) << r.what;
  }
}

TEST_F(History, AFileOfSchemaOneIsReadAsItIsAndUpgradedInPlace) {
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
    EXPECT_EQ(times(writer.records_between(1, 0, 100, 0, 10)),
              (std::vector<std::int64_t>{10, 20, 30}));
    EXPECT_EQ(writer.alarm_events_between(std::nullopt, 0, 100, 10).size(), 1U);
    EXPECT_EQ(writer.units().size(), 1U);
  }
  EXPECT_EQ(version(), HistoryStore::kSchemaVersion);
  EXPECT_EQ(rows("sqlite_master WHERE name IN ('records_by_unit_time', 'alarm_events_by_time', "
                 "'alarm_events_by_unit_time')"),
            3);
  EXPECT_EQ(rows("records"), 4);
  HistoryStore again(path, HistoryStore::Mode::read_write);
  EXPECT_FALSE(again.upgraded_from()) << "upgraded once";
}

}  // namespace
