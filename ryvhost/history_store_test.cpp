// The history database: records, alarm events, transactions, retention.
#include "ryvhost/history_store.h"

#include <sqlite3.h>

#include <filesystem>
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

}  // namespace
