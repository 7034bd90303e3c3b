// A unit's host services: alarms into the table and the history, the link's
// log lines and alarm, history faults kept from the device.
#include "ryvhost/core/unit_services.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ryvhost::AlarmEvent;
using ryvhost::HistoryStore;
using ryvhost::UnitState;

class Events : public ryvhost::UnitObserver {
 public:
  void on_alarm(const UnitState&, const AlarmEvent& e) override {
    seen.push_back(std::string(ryvhost::to_string(e.kind)) + " " + e.signal_key);
  }
  std::vector<std::string> seen;
};

// A folder of the running test's own.
fs::path test_dir(const std::string& prefix) {
  return fs::temp_directory_path() /
         (prefix + std::to_string(::getpid()) + "_" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::vector<std::string> lines_of(const std::ostringstream& text) {
  std::vector<std::string> lines;
  std::istringstream in(text.str());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Services : public ::testing::Test {
 protected:
  Services()
      : dir(test_dir("services_test_")),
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
  std::vector<std::string> log_lines() const { return lines_of(log_text); }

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
  for (bool condition : {false, true, true, true, false, false}) {
    ++now;
    report("NXR_2", condition);
  }
  store.commit();
  EXPECT_EQ(events.seen, (std::vector<std::string>{"raise NXR_2", "clear NXR_2"}));
  const auto stored = store.alarm_events(9, 10);
  ASSERT_EQ(stored.size(), 2U);
  EXPECT_EQ(stored[0].event.time, 1002);
  EXPECT_EQ(stored[0].event.second_text, "主路电压异常");
  EXPECT_EQ(stored[1].event.time, 1005);
  EXPECT_TRUE(store.active_alarms(9).empty());
}

TEST_F(Services, TheLinkIsLoggedOnceDownThrottledAndOnceUpWithItsOwnAlarm) {
  // Failed rounds at these times; the repeat line comes once 60 s have passed.
  for (std::int64_t t : {1000, 1001, 1002, 1030, 1061, 1062}) {
    now = t;
    services.round_abandoned(device, "no answer");
    EXPECT_TRUE(services.take_failed());
  }
  EXPECT_EQ(state.link, UnitState::Link::down);
  EXPECT_EQ(state.failed_streak, 6);
  now = 1100;
  services.reset(device);  // a completed round
  EXPECT_TRUE(services.take_completed());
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

// The link alarm's text names the cause of the latest failed round while it
// is raised: the shown alarm changes, no event is made or stored.
TEST_F(Services, TheRaisedLinkAlarmsTextFollowsTheCauseWithoutAnotherEvent) {
  const auto shown = [this] {
    const std::vector<AlarmEvent> active = state.alarms.active();
    return active.size() == 1 ? active[0].second_text : "(" + std::to_string(active.size()) + ")";
  };
  for (int round = 0; round < 3; ++round) {
    ++now;
    services.round_abandoned(device, "connect: Connection refused");
  }
  EXPECT_EQ(shown(), "3 rounds failed in a row: connect: Connection refused");
  for (int round = 0; round < 2; ++round) {
    ++now;
    services.round_abandoned(device, "connect: timed out");
  }
  EXPECT_EQ(shown(), "3 rounds failed in a row: connect: timed out");
  EXPECT_EQ(state.link_problem, "connect: timed out");
  EXPECT_EQ(events.seen, (std::vector<std::string>{"raise ryvhost.link"}));
  store.commit();
  const auto stored = store.alarm_events(9, 10);
  ASSERT_EQ(stored.size(), 1U) << "a row for the change";
  EXPECT_EQ(stored[0].event.second_text, "3 rounds failed in a row: connect: Connection refused");

  services.reset(device);
  EXPECT_EQ(shown(), "(0)");
  EXPECT_EQ(events.seen, (std::vector<std::string>{"raise ryvhost.link", "clear ryvhost.link"}));
}

// A link alarm restored from the last run's history says that run's cause
// until the first round of this one fails, and then this round's.
TEST_F(Services, ARestoredLinkAlarmTakesTheCauseOfTheFirstFailedRound) {
  state.alarms.restore(
      {.kind = AlarmEvent::Kind::raise,
       .time = 500,
       .signal_key = std::string(ryvhost::kLinkAlarmKey),
       .alarm_id = std::string(ryvhost::kLinkAlarmId),
       .instance = ryvhost::kLinkAlarmInstance,
       .level = ryvhost::kLinkAlarmLevel,
       .first_text = "link lost",
       .second_text = "3 rounds failed in a row: open: No such file or directory"});
  for (int round = 1; round <= 3; ++round) {
    ++now;
    services.round_abandoned(device, "connect: timed out");
    const std::vector<AlarmEvent> active = state.alarms.active();
    ASSERT_EQ(active.size(), 1U);
    EXPECT_EQ(active[0].second_text, "3 rounds failed in a row: connect: timed out")
        << "round " << round;
    EXPECT_EQ(active[0].time, 500);
  }
  EXPECT_TRUE(events.seen.empty());
  store.commit();
  EXPECT_TRUE(store.alarm_events(9, 10).empty());
}

TEST_F(Services, ARestoredRecordIsNotStoredAgainAndSaysNothingAboutTheLink) {
  std::vector<unsigned char> record(1641, 0x5A);
  device.round_time =
      boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2), boost::posix_time::hours(3));
  services.set_restoring(true);
  services.reset(device);
  services.save_history(device, record.data(), record.size());
  services.set_restoring(false);
  EXPECT_FALSE(store.last_record(9));
  EXPECT_EQ(state.link, UnitState::Link::unknown);

  services.save_history(device, record.data(), record.size());
  const auto saved = store.last_record(9);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->bytes, record);
  EXPECT_EQ(saved->round_time, get_ttime(device.round_time));
}

// The database refuses writes while another connection holds its write
// lock; with a busy time-out of 0 it refuses at once. Time is the test's.
class Backlog : public ::testing::Test {
 protected:
  Backlog()
      : dir(test_dir("backlog_test_")),
        store((fs::create_directories(dir), dir / "h.db"), HistoryStore::Mode::read_write,
              ryvhost::Synchronous::normal, 0, std::chrono::milliseconds(0)),
        log(log_text),
        history(&store, log,
                {.rounds = 3,
                 .first_retry = std::chrono::seconds(1),
                 .last_retry = std::chrono::seconds(4)},
                [this] { return now; }),
        services(state, history, log, observers, {}, [] { return std::int64_t{1000}; }) {
    state.name = "ups-1";
    state.data_id = 9;
    device.round_time =
        boost::posix_time::ptime(boost::gregorian::date(2026, 1, 2), boost::posix_time::hours(3));
  }
  ~Backlog() override { fs::remove_all(dir); }

  void lock() {
    other.emplace(dir / "h.db", ryvhost::Database::Mode::read_write);
    other->exec("BEGIN EXCLUSIVE");
  }
  void unlock() { other.reset(); }
  // A round whose record is all `fill`.
  void save(unsigned char fill) {
    const std::vector<unsigned char> record(1641, fill);
    EXPECT_NO_THROW(services.save_history(device, record.data(), record.size()));
    history.commit();  // the end of the loop's turn
  }
  std::vector<int> stored() {
    std::vector<int> fills;
    for (const auto& r : store.last_records(9, 100)) fills.push_back(r.bytes.at(0));
    return fills;
  }
  std::vector<std::string> log_lines() const { return lines_of(log_text); }

  fs::path dir;
  HistoryStore store;
  std::optional<ryvhost::Database> other;
  std::ostringstream log_text;
  ryvhost::HostLog log;
  ryvhost::HistoryWriter::SteadyClock::time_point now{};
  ryvhost::HistoryWriter history;
  std::vector<ryvhost::UnitObserver*> observers;
  UnitState state;
  ryvhost::UnitServices services;
  RyvSPDevice device;
};

TEST_F(Backlog, WhatTheDatabaseRefusesWaitsAndIsWrittenInOrderOnceItTakesWritesAgain) {
  save(1);
  lock();
  save(2);
  services.check_threshold_bool(device, 1, "NXR_2", "2A2417001", "a", "b", true, 1);
  save(3);
  EXPECT_EQ(history.waiting_rounds(), 2U);
  unlock();
  save(4);  // the back-off has not passed: it waits behind 2 and 3
  EXPECT_EQ(stored(), (std::vector<int>{1}));
  now += std::chrono::seconds(1);
  save(5);
  EXPECT_EQ(stored(), (std::vector<int>{1, 2, 3, 4, 5}));
  const auto events = store.alarm_events(9, 10);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event.signal_key, "NXR_2");
  EXPECT_FALSE(history.failed());
  EXPECT_EQ(log_lines(),
            (std::vector<std::string>{
                "ryvhost: history database refuses writes: database is locked; rounds wait in "
                "memory (at most 3) until it takes them",
                // 2, 3 and 4 waited; 5 is written behind them
                "ryvhost: history database takes writes again; 3 rounds written from memory"}));
}

TEST_F(Backlog, PastItsBoundTheOldestRoundsAreDroppedAndCountedAndRetriesBackOff) {
  lock();
  for (unsigned char fill = 1; fill <= 4; ++fill) save(fill);
  EXPECT_EQ(history.waiting_rounds(), 3U);
  EXPECT_EQ(history.dropped_rounds(), 1U);
  now += std::chrono::seconds(1);
  history.commit();  // refused again: the next try waits 2 s
  unlock();
  now += std::chrono::seconds(1);
  history.commit();
  EXPECT_TRUE(stored().empty());
  now += std::chrono::seconds(1);
  history.commit();
  EXPECT_EQ(stored(), (std::vector<int>{2, 3, 4}));

  lock();
  save(5);
  history.finish();  // the last try is refused too
  EXPECT_EQ(history.dropped_rounds(), 2U);
  EXPECT_TRUE(history.failed());
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 5U) << log_text.str();
  EXPECT_EQ(lines[1], "ryvhost: history: more than 3 rounds wait; dropping the oldest");
  EXPECT_EQ(lines[2],
            "ryvhost: history database takes writes again; 3 rounds written from memory, 1 "
            "dropped in all");
  EXPECT_EQ(lines[4], "ryvhost: history: 1 round could not be stored and are lost");
}

}  // namespace
