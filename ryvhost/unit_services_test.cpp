// A unit's host services: alarms into the table and the history, the link's
// log lines and alarm, history faults kept from the device.
#include "ryvhost/unit_services.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ryvhost::AlarmEvent;
using ryvhost::HistoryStore;
using ryvhost::UnitState;

// Keeps each alarm event as its kind and signal key, such as "raise NXR_2", so a test can compare
// the whole sequence at once.
class Events : public ryvhost::UnitObserver {
 public:
  void on_alarm(const UnitState&, const AlarmEvent& e) override {
    seen.push_back(std::string(ryvhost::to_string(e.kind)) + " " + e.signal_key);
  }
  std::vector<std::string> seen;
};

class Services : public ::testing::Test {
 protected:
  Services()
      : dir(fs::temp_directory_path() /
            ("services_test_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        store((fs::create_directories(dir), dir / "h.db"), HistoryStore::Mode::read_write),
        log(log_text),
        history(&store, log),
        observers{&events},
        services(state, history, log, observers, {.comm_alarm_rounds = 3, .repeat_log_seconds = 60},
                 [this] { return now; }) {
    state.name = "ups-1";
    state.data_id = 9;
  }
  ~Services() override { fs::remove_all(dir); }

  void report(const char* key, bool condition) {
    services.check_threshold_bool(device, 1, key, "2A2417001", "输出电源中断告警", "主路电压异常",
                                  condition, 1);
  }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_text.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir;
  HistoryStore store;
  std::ostringstream log_text;
  ryvhost::HostLog log;
  ryvhost::HistoryWriter history;
  Events events;
  std::vector<ryvhost::UnitObserver*> observers;
  UnitState state;
  std::int64_t now = 1000;
  ryvhost::UnitServices services;
  RyvSPDevice device;
};

TEST_F(Services, ConditionReportsBecomeStoredAndShownEventsOnEdgesOnly) {
  // The clock steps before each report: false at 1001 gives nothing, true at 1002 raises, 1003 and
  // 1004 repeat it, false at 1005 clears, and 1006 repeats that.
  for (bool condition : {false, true, true, true, false, false}) {
    ++now;
    report("NXR_2", condition);
  }
  // Stands in for the end of the loop's turn, which no loop provides here.
  store.commit();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"raise NXR_2", "clear NXR_2"}));
  const auto stored = store.alarm_events(9, 10);
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].event.time, 1002);
  EXPECT_EQ(stored[0].event.second_text, "主路电压异常");
  EXPECT_EQ(stored[1].event.time, 1005);
  // The alarm that was raised has its clear stored as well, so none counts as active.
  EXPECT_TRUE(store.active_alarms(9).empty());
}

TEST_F(Services, TheLinkIsLoggedOnceDownThrottledAndOnceUpWithItsOwnAlarm) {
  // Failed rounds at these times; the repeat line comes once 60 s have passed.
  for (std::int64_t t : {1000, 1001, 1002, 1030, 1061, 1062}) {
    // 1000 logs the link down. 1002 is the third failure and raises the alarm without a log line.
    // 1030 is only 30 s after the first line, 1061 is 61 s after it and logs a streak of 5, and
    // 1062 falls into the next quiet period.
    now = t;
    services.round_abandoned(device, "no answer");
    // Reading the flag also clears it, so each pass shows that its own round set it again.
    EXPECT_TRUE(services.take_failed());
  }
  EXPECT_EQ(state.link, UnitState::Link::down);
  EXPECT_EQ(state.failed_streak, 6);
  now = 1100;
  services.reset(device);  // a completed round
  EXPECT_TRUE(services.take_completed());
  // A second completed round in a row must add neither a log line nor another clear; the counts of
  // three lines and two events below depend on that.
  services.reset(device);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3U) << log_text.str();
  EXPECT_EQ(lines[0], "ryvhost: ups-1 (data id 9): link down: no answer");
  EXPECT_EQ(lines[1],
            "ryvhost: ups-1 (data id 9): link still down, 5 failed rounds in a row: no answer");
  EXPECT_EQ(lines[2], "ryvhost: ups-1 (data id 9): link up again after 6 failed rounds");
  EXPECT_EQ(events.seen, (std::vector<std::string>{"raise ryvhost.link", "clear ryvhost.link"}));
  store.commit();
  const auto stored = store.alarm_events(9, 10);
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].event.time, 1002);  // the third failed round
  EXPECT_EQ(stored[0].event.alarm_id, "HOST-LINK");
  EXPECT_EQ(stored[1].event.time, 1100);
  EXPECT_EQ(state.link, UnitState::Link::up);
}

TEST_F(Services, ARestoredRecordIsNotStoredAgainAndSaysNothingAboutTheLink) {
  std::vector<unsigned char> record(1641, 0x5A);
  device.round_time =
      boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2), boost::posix_time::hours(3));
  services.set_restoring(true);
  // Outside a restore this call would set the link up, and the next one would store the record.
  services.reset(device);
  services.save_history(device, record.data(), record.size());
  services.set_restoring(false);
  EXPECT_FALSE(store.last_record(9));
  // Still the initial value: the restore has moved the link neither up nor down.
  EXPECT_EQ(state.link, UnitState::Link::unknown);

  // The same call with the flag off does store, which shows that the flag alone held the record
  // back before.
  services.save_history(device, record.data(), record.size());
  const auto saved = store.last_record(9);
  // Stops the test here if nothing was stored, since the lines below dereference the optional.
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->bytes, record);
  // The stored time is that of the device's round, not the test clock's 1000.
  EXPECT_EQ(saved->round_time, get_ttime(device.round_time));
}

TEST_F(Services, AHistoryFaultIsReportedOnceAndNeverReachesTheDevice) {
  history.write([](HistoryStore&) { throw ryvhost::SqliteError("disk I/O error"); });
  EXPECT_TRUE(history.failed());
  std::vector<unsigned char> record(1641, 1);
  EXPECT_NO_THROW(services.save_history(device, record.data(), record.size()));
  EXPECT_NO_THROW(report("NXR_2", true));
  EXPECT_EQ(events.seen.size(), 1U);  // the alarm is still shown
  ASSERT_EQ(log_lines().size(), 1U);
  EXPECT_EQ(log_lines()[0],
            "ryvhost: history database failed, nothing more is stored: disk I/O error");
  EXPECT_FALSE(store.last_record(9));
}

}  // namespace
