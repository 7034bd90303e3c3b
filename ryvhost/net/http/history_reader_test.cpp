// The history read off the host's loop: the HTTP side's history and alarm
// requests answered by the history reader's thread through the real server
// and loop, with the same JSON as the host gave when it read on the loop,
// while the loop goes on; a read that fails; a server that stops while a
// request waits.
#include "ryvhost/history/history_reader.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ryvhost/history/history_writer.h"
#include "ryvhost/net/http/http_api.h"
#include "ryvhost/net/http/http_server.h"
#include "testing/http_client.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using ryv::testing::http_get;
using ryvhost::AlarmEvent;
using ryvhost::Clock;
using ryvhost::HistoryStore;

constexpr std::int64_t kStart = 1797878400;  // 2026-12-21T18:40:00Z

// An NXR record whose input voltage is `in_va`, NXR_2 set when `outage`.
std::vector<unsigned char> nxr_record(float in_va, bool outage) {
  std::vector<unsigned char> r(1641, 0);
  std::memcpy(r.data() + 4, &in_va, sizeof in_va);  // little-endian machines only
  r[83] = outage ? 0xF0 : 0;
  return r;
}

// Waits, without a time of its own, for `ok` (giving up after long enough
// that only a fault gets there).
bool eventually(const std::function<bool()>& ok) {
  const auto until = Clock::now() + 20s;
  while (!ok()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Holds the reader's thread in a read of its own until opened: whatever
// is asked of the reader meanwhile waits behind it.
class Gate {
 public:
  explicit Gate(ryvhost::HistoryReader& reader) {
    reader.submit(
        [this, opened = opened_.get_future().share()](HistoryStore&) {
          entered_ = true;
          opened.wait();
        },
        [](bool) {});
  }
  ~Gate() { open(); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  bool entered() const { return entered_; }
  void open() {
    if (!open_) opened_.set_value();
    open_ = true;
  }

 private:
  std::promise<void> opened_;
  std::atomic<bool> entered_{false};
  bool open_ = false;
};

// A deadline every few milliseconds, as a unit's next poll is: counts the
// loop's turns that reached it.
class Ticker : public ryvhost::Pollable {
 public:
  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override { return next_; }
  void on_deadline(Clock::time_point now) override {
    ++ticks;
    next_ = now + 2ms;
  }
  std::atomic<int> ticks{0};

 private:
  Clock::time_point next_ = Clock::now();
};

// The host's HTTP side on a loop of the test's, over a history of two
// units: ups-1's rounds at kStart + 0, 1, 2, 5, 9, 10, 10, 11, 30 with
// input voltages 220, 221, ... (NXR_2 in every third), ups-2's at the same
// times; alarm events at kStart + 0, 3, 6, 9, 12, raises of ups-2 and
// clears of ups-1 in turn.
class ServedHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    old_tz = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    store = std::make_unique<HistoryStore>(db, HistoryStore::Mode::read_write);
    store->register_unit(1, "ups-1", "nxr");
    store->register_unit(2, "ups-2", "nxr");
    int i = 0;
    for (int dt : {0, 1, 2, 5, 9, 10, 10, 11, 30}) {
      store->save_record(1, kStart + dt,
                         nxr_record(220.0F + static_cast<float>(i), i % 3 == 0).data(), 1641);
      store->save_record(2, kStart + dt, nxr_record(100.0F, false).data(), 1641);
      ++i;
    }
    for (int k = 0; k < 5; ++k)
      store->save_alarm_event(k % 2 != 0 ? 1 : 2, {.kind = k % 2 != 0 ? AlarmEvent::Kind::clear
                                                                      : AlarmEvent::Kind::raise,
                                                   .time = kStart + 3 * k,
                                                   .signal_key = "NXR_2",
                                                   .alarm_id = "2A2417001",
                                                   .instance = 1,
                                                   .level = 1,
                                                   .first_text = "a",
                                                   .second_text = "b"});
    store->commit();
    for (ryvhost::UnitState* u : {&ups1, &ups2}) live.attach(*u, 1000ms);
    reader = std::make_unique<ryvhost::HistoryReader>(db, 2000ms, log, loop);
    api =
        std::make_unique<ryvhost::HttpApi>(live, writer, reader.get(), [] { return kStart + 40; });
    server = std::make_unique<ryvhost::HttpServer>(ryvhost::HttpConfig{.listen = {"127.0.0.1:0"}},
                                                   *api, loop, log);
    const std::string& address = server->addresses().at(0);
    port = std::stoi(address.substr(address.rfind(':') + 1));
    loop.add(ticker);
  }
  void TearDown() override {
    loop.remove(ticker);
    if (old_tz)
      ::setenv("TZ", old_tz->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  // Runs the loop on this thread while `client` runs on another.
  void serve_while(const std::function<void()>& client) {
    std::atomic<bool> finished{false};
    std::thread other([&] {
      client();
      finished = true;
    });
    loop.run([&] { return finished.load(); });
    other.join();
  }
  static ryvhost::UnitState unit(const char* name, std::uint32_t data_id) {
    ryvhost::UnitState u;
    u.name = name;
    u.data_id = data_id;
    u.device_type = "nxr";
    return u;
  }
  static std::string since_until(int since, int until) {
    return "since=" + std::to_string(kStart + since) + "&until=" + std::to_string(kStart + until);
  }
  // Each record as "seconds after kStart:in_va:status", each event as
  // "seconds after kStart:event:unit".
  static std::vector<std::string> outline(const std::string& body) {
    Json::Value doc;
    std::istringstream in(body);
    Json::CharReaderBuilder builder;
    std::string errors;
    EXPECT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << body;
    std::vector<std::string> rows;
    for (const Json::Value& r : doc["records"]) {
      std::string status;
      for (const Json::Value& s : r["status"]) status += s.asString();
      std::ostringstream row;
      row << r["time_unix"].asInt64() - kStart << ':' << r["signals"]["in_va"].asFloat() << ':'
          << status;
      rows.push_back(row.str());
    }
    for (const Json::Value& e : doc["events"])
      rows.push_back(std::to_string(e["time_unix"].asInt64() - kStart) + ':' +
                     e["event"].asString() + ':' + e["unit"].asString());
    return rows;
  }

  std::optional<std::string> old_tz;
  ryv::testing::ScratchDir dir{"ryv-history-reader"};
  std::filesystem::path db = dir.path() / "h.db";
  std::unique_ptr<HistoryStore> store;
  std::ostringstream log_text;
  ryvhost::HostLog log{log_text};
  ryvhost::HistoryWriter writer{nullptr, log};
  ryvhost::UnitState ups1 = unit("ups-1", 1), ups2 = unit("ups-2", 2);
  ryvhost::LiveUnits live;
  ryvhost::EventLoop loop;
  Ticker ticker;
  std::unique_ptr<ryvhost::HistoryReader> reader;
  std::unique_ptr<ryvhost::HttpApi> api;
  std::unique_ptr<ryvhost::HttpServer> server;
  int port = 0;
};

TEST_F(ServedHistory, AnswersAreTheJsonTheHostGaveWhenItReadOnItsLoop) {
  // Taken from the host that read on its loop, over the same history.
  const std::string thinned_two =
      R"({"records":[{"signals":{"dc_v":0.0,"dc_v2":0.0,"in_va":224.0,"in_vb":0.0,"in_vc":0.0,)"
      R"("out_ia":0.0,"out_ib":0.0,"out_ic":0.0,"out_va":0.0,"out_vb":0.0,"out_vc":0.0},)"
      R"("status":[],"time":"2026-12-21T18:40:09+00:00","time_unix":1797878409},)"
      R"({"signals":{"dc_v":0.0,"dc_v2":0.0,"in_va":225.0,"in_vb":0.0,"in_vc":0.0,"out_ia":0.0,)"
      R"("out_ib":0.0,"out_ic":0.0,"out_va":0.0,"out_vb":0.0,"out_vc":0.0},"status":[],)"
      R"("time":"2026-12-21T18:40:10+00:00","time_unix":1797878410}],"unit":"ups-1"})"
      "\n";
  const std::string clears_of_ups1 =
      R"({"active":[],"events":[{"alarm_id":"2A2417001","event":"cleared","first_text":"a",)"
      R"("id":4,"instance":1,"key":"NXR_2","level":1,"name":"mains voltage abnormal",)"
      R"("second_text":"b","time":"2026-12-21T18:40:09+00:00","time_unix":1797878409,)"
      R"("unit":"ups-1"},{"alarm_id":"2A2417001","event":"cleared","first_text":"a","id":2,)"
      R"("instance":1,"key":"NXR_2","level":1,"name":"mains voltage abnormal",)"
      R"("second_text":"b","time":"2026-12-21T18:40:03+00:00","time_unix":1797878403,)"
      R"("unit":"ups-1"}]})"
      "\n";
  const struct {
    std::string target;
    std::vector<std::string> outline;
  } cases[] = {
      // every round of the range
      {"/api/v1/units/ups-1/history?" + since_until(0, 30) + "&limit=100",
       {"0:220:NXR_2", "1:221:", "2:222:", "5:223:NXR_2", "9:224:", "10:225:", "10:226:NXR_2",
        "11:227:", "30:228:"}},
      // 31 s in 4 points, slices of 8: the first of each slice that holds a round
      {"/api/v1/units/ups-1/history?" + since_until(0, 30) + "&points=4",
       {"0:220:NXR_2", "9:224:", "30:228:"}},
      // ... the newest of them when the limit is lower
      {"/api/v1/units/ups-1/history?" + since_until(0, 30) + "&points=4&limit=2",
       {"9:224:", "30:228:"}},
      // slices of 2 at multiples of 2, the first begun before the range ...
      {"/api/v1/units/ups-1/history?" + since_until(9, 11) + "&every=2", {"9:224:", "10:225:"}},
      // ... and 2 points from since on
      {"/api/v1/units/ups-1/history?" + since_until(9, 11) + "&points=2", {"9:224:", "11:227:"}},
      // more points than seconds: one record a second
      {"/api/v1/units/ups-1/history?" + since_until(9, 11) + "&points=100",
       {"9:224:", "10:225:", "11:227:"}},
      // not thinned, but more rounds than the limit: the newest
      {"/api/v1/units/ups-1/history?" + since_until(10, 11) + "&limit=2",
       {"10:226:NXR_2", "11:227:"}},
      {"/api/v1/units/ups-1/history?limit=3", {"10:226:NXR_2", "11:227:", "30:228:"}},
      // the last hour in 3 points, slices of 1201 s
      {"/api/v1/units/ups-1/history?points=3", {"0:220:NXR_2"}},
      {"/api/v1/alarms",
       {"12:raised:ups-2", "9:cleared:ups-1", "6:raised:ups-2", "3:cleared:ups-1",
        "0:raised:ups-2"}},
      {"/api/v1/alarms?unit=ups-1", {"9:cleared:ups-1", "3:cleared:ups-1"}},
      {"/api/v1/alarms?limit=2", {"12:raised:ups-2", "9:cleared:ups-1"}},
      {"/api/v1/alarms?" + since_until(3, 9),
       {"9:cleared:ups-1", "6:raised:ups-2", "3:cleared:ups-1"}},
  };
  serve_while([&] {
    for (const auto& c : cases) {
      const auto reply = http_get(port, c.target);
      EXPECT_EQ(reply.status, 200) << c.target << ": " << reply.body;
      EXPECT_EQ(outline(reply.body), c.outline) << c.target;
    }
    EXPECT_EQ(http_get(port, "/api/v1/units/ups-1/history?" + since_until(9, 11) + "&every=2").body,
              thinned_two);
    EXPECT_EQ(http_get(port, "/api/v1/alarms?unit=ups-1").body, clears_of_ups1);
  });
}

TEST_F(ServedHistory, ALongRangeGivesItsNewestRecordsOrPointsFromItsStart) {
  // An hour and a second of ups-2's rounds, one a second, well before the
  // fixture's; ranges from kHour + 1, which is not a multiple of their slices.
  constexpr std::int64_t kHour = kStart - 10000;
  const std::vector<unsigned char> bytes = nxr_record(100.0F, false);
  for (std::int64_t t = kHour; t <= kHour + 3601; ++t)
    store->save_record(2, t, bytes.data(), bytes.size());
  store->commit();
  const auto range = [&](int since, int until) {
    return "/api/v1/units/ups-2/history?since=" + std::to_string(kHour + since) +
           "&until=" + std::to_string(kHour + until);
  };
  const struct {
    std::string target;
    std::size_t count;
    std::int64_t first, last, step;  // seconds after kHour
  } cases[] = {
      // the newest of the range, not its oldest
      {range(0, 49) + "&limit=5", 5, 45, 49, 1},
      {range(1, 3601), 1000, 2602, 3601, 1},
      // 3601 s in 1000 slices of 4 s, from the range's first second
      {range(1, 3601) + "&points=1000", 901, 1, 3601, 4},
      // the dashboard's hour: as many points as its limit=2000 gave when
      // the limit thinned
      {range(1, 3601) + "&points=2000", 1801, 1, 3601, 2},
      {range(1, 3601) + "&points=1000&limit=10", 10, 3565, 3601, 4},
      {range(1, 3600) + "&points=7", 7, 1, 3091, 515},
  };
  serve_while([&] {
    for (const auto& c : cases) {
      const auto reply = http_get(port, c.target);
      ASSERT_EQ(reply.status, 200) << c.target << ": " << reply.body;
      std::vector<std::int64_t> times;
      Json::Value doc;
      std::istringstream in(reply.body);
      Json::CharReaderBuilder builder;
      std::string errors;
      ASSERT_TRUE(Json::parseFromStream(builder, in, &doc, &errors)) << reply.body;
      for (const Json::Value& r : doc["records"]) times.push_back(r["time_unix"].asInt64() - kHour);
      ASSERT_EQ(times.size(), c.count) << c.target;
      EXPECT_EQ(times.front(), c.first) << c.target;
      EXPECT_EQ(times.back(), c.last) << c.target;
      for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_EQ(times[i] - times[i - 1], c.step) << c.target << " at " << i;
    }
  });
}

TEST_F(ServedHistory, ARequestWaitingForTheReaderHoldsUpNeitherTheLoopNorOtherRequests) {
  Gate gate(*reader);
  serve_while([&] {
    ASSERT_TRUE(eventually([&] { return gate.entered(); }));
    auto history = std::async(std::launch::async, [&] {
      return http_get(port, "/api/v1/units/ups-1/history?" + since_until(9, 11) + "&every=2");
    });
    ASSERT_TRUE(eventually([&] { return reader->queued() == 1; }))
        << "the request never reached the reader";
    const int ticks = ticker.ticks;
    EXPECT_EQ(http_get(port, "/api/v1/units").status, 200);
    EXPECT_TRUE(eventually([&] { return ticker.ticks >= ticks + 5; }))
        << "the loop's deadlines stopped while the reader was busy";
    EXPECT_EQ(history.wait_for(0s), std::future_status::timeout) << "answered before its read";
    gate.open();
    const auto reply = history.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(outline(reply.body), (std::vector<std::string>{"9:224:", "10:225:"}));
  });
}

TEST_F(ServedHistory, AServerStoppingWhileARequestWaitsAnswersIt) {
  Gate gate(*reader);
  std::future<ryv::testing::HttpReply> history;
  serve_while([&] {
    ASSERT_TRUE(eventually([&] { return gate.entered(); }));
    history = std::async(std::launch::async,
                         [&] { return http_get(port, "/api/v1/units/ups-1/history"); });
    ASSERT_TRUE(eventually([&] { return reader->queued() == 1; }));
  });
  server.reset();
  const auto reply = history.get();
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("the host is stopping"), std::string::npos) << reply.body;
  // The read that comes after finds no one to answer.
  gate.open();
  bool later = false;
  reader->submit([](HistoryStore&) {}, [&](bool) { later = true; });
  loop.run([&] { return later; });
}

TEST_F(ServedHistory, AReadThatFailsIsLoggedAndAnsweredAsUnreadable) {
  std::optional<bool> ok;
  reader->submit([](HistoryStore&) { throw ryvhost::SqliteError("disk I/O error"); },
                 [&](bool read) { ok = read; });
  loop.run([&] { return ok.has_value(); });
  EXPECT_FALSE(*ok);
  EXPECT_NE(log_text.str().find("history database: cannot read: disk I/O error"), std::string::npos)
      << log_text.str();
  // Over HTTP: tables of the same names in the reader's temporary schema
  // hide the file's, and every read of the records fails.
  reader->submit(
      [](HistoryStore& s) {
        s.database().exec("CREATE TEMP TABLE record_tail(x); CREATE TEMP TABLE record_blocks(x)");
      },
      [](bool) {});
  serve_while([&] {
    const auto reply = http_get(port, "/api/v1/units/ups-1/history");
    EXPECT_EQ(reply.status, 503);
    EXPECT_NE(reply.body.find("the history database cannot be read now"), std::string::npos)
        << reply.body;
  });
}

}  // namespace
