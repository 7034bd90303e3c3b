// ryvhost publishing to a real MQTT broker: Debian's mosquitto, started by
// the test on a free loopback port with persistence, and its mosquitto_sub
// receiving every topic. The broker goes away and comes back, the host is
// killed and started again: every alarm event arrives, in order. A message
// the client library refuses is skipped and the rest still arrives.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ryvhost/history/history_store.h"
#include "ryvhost/net/mqtt/history_test_fixture.h"
#include "ryvhost/net/mqtt/mqtt_publisher.h"
#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/host_site.h"
#include "testing/http_client.h"
#include "testing/mqtt_broker.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

using ryv::testing::Broker;
using ryv::testing::BrokerRelay;
using ryv::testing::json_of;

constexpr const char* kAlarmTopic = "ryvhost/lab/ups-1/alarm";
constexpr const char* kStateTopic = "ryvhost/lab/ups-1/state";

// Status bytes that raise one alarm each, more of them than the outbox's
// window.
constexpr int kOneAlarmEach[] = {1,  2,  3,  4,  5,  20, 21, 22, 26, 36, 37,
                                 38, 39, 48, 49, 58, 67, 71, 72, 78, 79, 86};
static_assert(std::size(kOneAlarmEach) > ryvhost::MqttPublisher::kWindow);

// Polls `done` until it holds or `limit` passed; whether it holds.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  for (const auto until = Clock::now() + limit; Clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// mosquitto_sub on every topic, with a session the broker keeps (so that
// what comes while it reconnects waits for it), one "topic payload" line
// each.
class Subscriber {
 public:
  explicit Subscriber(int port)
      : process_(std::vector<std::string>{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                          std::to_string(port), "-t", "#", "-q", "1", "-c", "-i",
                                          "ryv-test-sub", "-v"}) {}
  ~Subscriber() {
    process_.send(SIGTERM);
    process_.wait(5s);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Reads until a message on `topic` whose payload holds `text` came (or
  // had come). Returns its payload, or nullopt after `limit`.
  std::optional<std::string> wait_for(const std::string& topic, const std::string& text,
                                      std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    for (std::size_t seen = 0;;) {
      for (; seen < messages.size(); ++seen) {
        const auto& [t, p] = messages[seen];
        if (t == topic && p.find(text) != std::string::npos) return p;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      const auto line = process_.read_line(left);
      if (!line) return std::nullopt;
      const auto space = line->find(' ');
      messages.push_back(
          {line->substr(0, space), space == std::string::npos ? "" : line->substr(space + 1)});
    }
  }
  // Reads until `done` holds, or `limit` passed; whether it holds.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    for (const auto until = Clock::now() + limit; !done();) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      const auto line = process_.read_line(left);
      if (!line) return done();
      const auto space = line->find(' ');
      messages.push_back(
          {line->substr(0, space), space == std::string::npos ? "" : line->substr(space + 1)});
    }
    return true;
  }
  // The ids of the alarm events so far on `topic`, as they came.
  std::vector<std::int64_t> event_ids(const std::string& topic) const {
    std::vector<std::int64_t> ids;
    for (const std::string& p : payloads(topic)) ids.push_back(json_of(p)["id"].asInt64());
    return ids;
  }
  // Every message so far on `topic`.
  std::vector<std::string> payloads(const std::string& topic) const {
    std::vector<std::string> found;
    for (const auto& [t, p] : messages)
      if (t == topic) found.push_back(p);
    return found;
  }

  std::vector<std::pair<std::string, std::string>> messages;

 private:
  ChildProcess process_;
};

class Mqtt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/mosquitto") || !fs::exists("/usr/bin/mosquitto_sub"))
      GTEST_SKIP() << "Debian's mosquitto and mosquitto-clients are not installed";
  }
  fs::path site(const std::vector<ryv::testing::SimStep>& steps, bool home_assistant = false) {
    Json::Value extra;
    extra["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(relay_port.value_or(port));
    extra["mqtt"]["client_id"] = "ryv-test-host";
    extra["mqtt"]["topic_prefix"] = "ryvhost/lab";
    extra["mqtt"]["home_assistant"] = home_assistant;
    return ryv::testing::write_site(
        dir.path(), {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, steps)}, extra);
  }
  std::unique_ptr<ChildProcess> run_host(const fs::path& config) {
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "run", "--lines", "--config", config.string()},
        dir.path());
  }
  static void stop(std::unique_ptr<ChildProcess>& host) {
    host->send(SIGTERM);
    EXPECT_EQ(host->wait(20s), 0) << host->err();
    host.reset();
  }

  // The alarm events in the host's history, oldest first; none while it
  // has no history yet.
  std::vector<ryvhost::StoredAlarmEvent> stored_events() const {
    try {
      ryvhost::HistoryStore store(dir.path() / "history.db",
                                  ryvhost::HistoryStore::Mode::read_only);
      return store.alarm_events_after(0, 1000);
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<std::int64_t> stored_ids() const {
    std::vector<std::int64_t> ids;
    for (const auto& e : stored_events()) ids.push_back(e.id);
    return ids;
  }
  std::int64_t stored_mark() const {
    try {
      ryvhost::HistoryStore store(dir.path() / "history.db",
                                  ryvhost::HistoryStore::Mode::read_only);
      return store.outbox_mark(ryvhost::MqttPublisher::kOutbox).value_or(0);
    } catch (const std::exception&) {
      return 0;
    }
  }

  ryv::testing::ScratchDir dir{"ryv-mqtt"};
  int port = ryv::testing::free_loopback_port();
  std::optional<int> relay_port;  // where the host reaches the broker, if not at `port`
};

// Whether `wanted` all came in `got`, in their order (others between them
// and repeats allowed: delivery is at least once).
bool came_in_order(const std::vector<std::int64_t>& got, const std::vector<std::int64_t>& wanted) {
  auto at = got.begin();
  for (const std::int64_t id : wanted) {
    at = std::find(at, got.end(), id);
    if (at == got.end()) return false;
  }
  return true;
}

TEST_F(Mqtt, EveryTopicCarriesTheSimulatorsValuesAndDiscoveryIsValid) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  auto host = run_host(site({{220.1, {}, 3}, {221.1, {1}, 3600}}, true));

  const auto state = sub.wait_for("ryvhost/lab/ups-1/state", "\"in_va\":220.1");
  ASSERT_TRUE(state) << host->err();
  const Json::Value s = json_of(*state);
  EXPECT_FLOAT_EQ(s["signals"]["dc_v2"].asFloat(), 222.6F);
  EXPECT_EQ(s["units"]["out_ia"].asString(), "A");
  EXPECT_EQ(s["link"].asString(), "up");
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/availability", "online"));
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/ups-1/availability", "online"));
  const auto raised = sub.wait_for("ryvhost/lab/ups-1/alarm", "\"event\":\"raised\"");
  ASSERT_TRUE(raised);
  const Json::Value a = json_of(*raised);
  EXPECT_EQ(a["key"].asString(), "NXR_2");
  EXPECT_EQ(a["second_text"].asString(), "主路电压异常");
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/ups-1/state", "\"active_status\":[\"NXR_2\"]"));

  // Discovery: one sensor per signal, one binary sensor per status rule
  // and one for the link, each with what Home Assistant needs.
  int sensors = 0, binary = 0, links = 0;
  for (const auto& [topic, payload] : sub.messages) {
    if (topic.rfind("homeassistant/", 0) != 0) continue;
    const Json::Value d = json_of(payload);
    ASSERT_TRUE(d.isObject()) << topic << ": " << payload;
    for (const char* member :
         {"name", "unique_id", "default_entity_id", "state_topic", "device", "origin"})
      EXPECT_TRUE(d.isMember(member)) << topic << " lacks " << member;
    EXPECT_FALSE(d["device"]["identifiers"].empty());
    if (d["device_class"] == "connectivity") {
      ++links;
      EXPECT_EQ(d["state_topic"].asString(), "ryvhost/lab/ups-1/availability");
      continue;
    }
    EXPECT_EQ(d["state_topic"].asString(), "ryvhost/lab/ups-1/state");
    EXPECT_TRUE(d.isMember("value_template")) << topic;
    if (topic.rfind("homeassistant/sensor/", 0) == 0) {
      ++sensors;
      EXPECT_TRUE(d["device_class"] == "voltage" || d["device_class"] == "current") << payload;
      EXPECT_EQ(d["state_class"].asString(), "measurement");
      EXPECT_FALSE(d["unit_of_measurement"].asString().empty());
    } else if (topic.rfind("homeassistant/binary_sensor/", 0) == 0) {
      ++binary;
      EXPECT_EQ(d["device_class"].asString(), "problem");
    }
  }
  EXPECT_EQ(sensors, 11);
  EXPECT_EQ(binary, 24);
  EXPECT_EQ(links, 1);
  stop(host);
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/availability", "offline"));
}

// What the broker keeps retained under homeassistant/, read with
// mosquitto_sub's --retained-only: topic -> payload.
std::map<std::string, std::string> retained_discovery(int port) {
  ChildProcess sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                    "homeassistant/#", "--retained-only", "-v", "-W", "2"});
  sub.wait(10s);
  std::map<std::string, std::string> found;
  std::istringstream lines(sub.out());
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    found[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  return found;
}

// A unit taken out of the configuration: at the next start its discovery
// messages are cleared from the broker, the remaining unit's stay, and
// another host's on the same broker are left alone.
TEST_F(Mqtt, ARemovedUnitsDiscoveryMessagesAreClearedAtTheNextStart) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  // Another host's, retained before ours starts.
  const std::string foreign = "homeassistant/sensor/other-host_ups-b/in_va/config";
  ChildProcess other({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                      foreign, "-r", "-m",
                      R"({"name":"Input voltage L1","state_topic":"other/ups-b/state"})"});
  ASSERT_EQ(other.wait(10s), 0) << other.err();

  Json::Value extra;
  extra["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(port);
  extra["mqtt"]["client_id"] = "ryv-test-host";
  extra["mqtt"]["topic_prefix"] = "ryvhost/lab";
  extra["mqtt"]["home_assistant"] = true;
  const auto unit = [](const char* name, int data_id) {
    return ryv::testing::simulated_nxr_unit(name, data_id, NXR_MODULE_PATH, {{220.1, {}, 3600}});
  };
  const std::string b_link = "homeassistant/binary_sensor/ryv-test-host_ups-b/link/config";
  {
    auto host =
        run_host(ryv::testing::write_site(dir.path(), {unit("ups-a", 1), unit("ups-b", 2)}, extra));
    ASSERT_TRUE(eventually([&] { return retained_discovery(port).count(b_link) == 1; }))
        << host->err();
    stop(host);
  }
  const auto before = retained_discovery(port);
  const auto of_unit = [](const std::map<std::string, std::string>& topics, const char* node) {
    int n = 0;
    for (const auto& [topic, payload] : topics) n += topic.find(node) != std::string::npos;
    return n;
  };
  ASSERT_EQ(of_unit(before, "/ryv-test-host_ups-a/"), 36);
  ASSERT_EQ(of_unit(before, "/ryv-test-host_ups-b/"), 36);

  Subscriber sub(port);
  auto host = run_host(ryv::testing::write_site(dir.path(), {unit("ups-a", 1)}, extra));
  ASSERT_TRUE(host->wait_for_error(
      "MQTT: cleared 36 Home Assistant discovery messages of units or signals no longer configured",
      20s))
      << host->err();
  // Stopped at once, with more messages queued than the client has in
  // flight: every one still reaches the broker, the host's "offline" last.
  stop(host);
  EXPECT_TRUE(sub.wait_until([&] {
    // The first run's retained "offline", this one's "online", then its own.
    const auto said = sub.payloads("ryvhost/lab/availability");
    return said.size() >= 3 && said.back() == "offline";
  }));
  // Each went out as an empty retained message, which Home Assistant takes
  // for the entity's removal. (The subscriber first got what was retained.)
  EXPECT_TRUE(sub.wait_until([&] { return sub.payloads(b_link).size() == 2; }));
  EXPECT_EQ(sub.payloads(b_link).back(), "(null)") << "mosquitto_sub's word for an empty payload";
  const auto after = retained_discovery(port);
  EXPECT_EQ(of_unit(after, "/ryv-test-host_ups-b/"), 0);
  EXPECT_EQ(of_unit(after, "/ryv-test-host_ups-a/"), 36);
  EXPECT_EQ(after.count(foreign), 1U) << "another host's is left alone";
}

// One raise and one clear, as MQTT, the JSON API, `ryvhost alarms` and the
// hook's environment tell them: the same members with the same values.
TEST_F(Mqtt, AnAlarmEventReadsTheSameOnEveryOutlet) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  {
    std::ofstream hook(dir.path() / "hook");
    hook << "#!/bin/sh\nenv | grep ^RYV_ > \"$0.$RYV_EVENT\"\n";
  }
  fs::permissions(dir.path() / "hook", fs::perms::owner_all);
  Json::Value extra;
  extra["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(port);
  extra["mqtt"]["client_id"] = "ryv-test-host";
  extra["mqtt"]["topic_prefix"] = "ryvhost/lab";
  extra["http"]["listen"].append("127.0.0.1:0");
  extra["hooks"]["on_alarm"].append("./hook");
  const fs::path config = ryv::testing::write_site(
      dir.path(),
      {ryv::testing::simulated_nxr_unit(
          "ups-1", 1, NXR_MODULE_PATH, {{220.1, {}, 0, 2}, {221.1, {1}, 0, 2}, {222.1, {}, 3600}})},
      extra);
  auto host = run_host(config);
  ASSERT_TRUE(sub.wait_for("ryvhost/lab/ups-1/alarm", "\"event\":\"cleared\"")) << host->err();
  ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
  const int http_port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
  const Json::Value api =
      json_of(ryv::testing::http_get(http_port, "/api/v1/alarms?unit=ups-1").body)["events"];
  for (int i = 0; i < 100 && !fs::exists(dir.path() / "hook.cleared"); ++i)
    std::this_thread::sleep_for(50ms);
  stop(host);
  ChildProcess cli({RYVHOST_PATH, "alarms", "--config", config.string(), "--format", "json"},
                   dir.path());
  ASSERT_EQ(cli.wait(20s), 0) << cli.err();
  const std::string cli_out = cli.out();
  EXPECT_EQ(std::count(cli_out.begin(), cli_out.end(), '\n'), 1) << "one compact document";
  const Json::Value cli_events = json_of(cli_out)["events"];

  // The API gives the newest first, the CLI the oldest: matched by id.
  const auto with_id = [](const Json::Value& list, const Json::Value& id) {
    for (const Json::Value& e : list)
      if (e["id"] == id) return e;
    return Json::Value();
  };
  const std::vector<std::string> mqtt = sub.payloads("ryvhost/lab/ups-1/alarm");
  ASSERT_EQ(mqtt.size(), 2U);
  ASSERT_EQ(api.size(), 2U) << api;
  ASSERT_EQ(cli_events.size(), 2U) << cli_out;
  const char* const kMembers[] = {"unit",  "event",      "time",       "time_unix",
                                  "key",   "name",       "alarm_id",   "instance",
                                  "level", "first_text", "second_text"};
  for (int k = 0; k < 2; ++k) {
    const Json::Value from_mqtt = json_of(mqtt[k]);
    const Json::Value from_api = with_id(api, from_mqtt["id"]);
    const Json::Value from_cli = with_id(cli_events, from_mqtt["id"]);
    const char* word = k == 0 ? "raised" : "cleared";
    EXPECT_EQ(from_mqtt["event"].asString(), word);
    EXPECT_EQ(from_mqtt["name"].asString(), "mains voltage abnormal");
    std::map<std::string, std::string> hook_env;
    std::ifstream hook_file(dir.path() / (std::string("hook.") + word));
    for (std::string line; std::getline(hook_file, line);)
      hook_env[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    for (const char* m : kMembers) {
      EXPECT_EQ(from_api[m], from_mqtt[m]) << word << ' ' << m;
      EXPECT_EQ(from_cli[m], from_mqtt[m]) << word << ' ' << m;
      std::string variable = std::string("RYV_") + m;
      std::transform(variable.begin(), variable.end(), variable.begin(), ::toupper);
      EXPECT_EQ(hook_env[variable], from_mqtt[m].asString()) << word << ' ' << variable;
    }
  }
}

// The broker goes away while an alarm is raised and cleared, and comes
// back: both events arrive, in order, once each; polling went on.
TEST_F(Mqtt, EventsWaitOutABrokerOutageInOrder) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  auto host = run_host(site({{220.1, {}, 3}, {221.1, {1}, 3}, {222.1, {}, 3600}}));
  ASSERT_TRUE(sub.wait_for("ryvhost/lab/ups-1/state", "220.1")) << host->err();
  broker.stop();
  EXPECT_TRUE(host->wait_for_error("MQTT: lost the broker", 10s)) << host->err();
  std::this_thread::sleep_for(7s);  // raised at 3 s, cleared at 6 s
  broker.start();
  EXPECT_TRUE(
      host->wait_for_error("MQTT: connected to 127.0.0.1:" + std::to_string(port) + " again", 40s))
      << host->err();
  ASSERT_TRUE(sub.wait_for("ryvhost/lab/ups-1/alarm", "\"event\":\"cleared\"", 30s));
  const auto alarms = sub.payloads("ryvhost/lab/ups-1/alarm");
  ASSERT_EQ(alarms.size(), 2U);
  EXPECT_NE(alarms[0].find("\"event\":\"raised\""), std::string::npos);
  EXPECT_NE(alarms[1].find("\"event\":\"cleared\""), std::string::npos);
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/ups-1/state", "222.1")) << "polling stopped";
  stop(host);
}

// Killed while connected, the host's last will says offline; killed with
// events it could not send, it sends them once started again.
TEST_F(Mqtt, AKilledHostsWillSaysOfflineAndItsUnsentEventsGoOutAfterARestart) {
  auto broker = std::make_unique<Broker>(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  auto sub = std::make_unique<Subscriber>(port);
  const fs::path config = site({{220.1, {}, 3600}});
  auto host = run_host(config);
  ASSERT_TRUE(sub->wait_for("ryvhost/lab/availability", "online")) << host->err();
  host->send(SIGKILL);
  host->wait(10s);
  EXPECT_TRUE(sub->wait_for("ryvhost/lab/availability", "offline", 60s)) << "no last will";

  // No broker: the alarm raised at once is stored, not sent.
  sub.reset();
  broker->stop();
  const fs::path outage = site({{230.1, {1}, 3600}});
  host = run_host(outage);
  ASSERT_TRUE(host->wait_for_error("MQTT: no broker at", 10s)) << host->err();
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    ChildProcess alarms({RYVHOST_PATH, "alarms", "--db", (dir.path() / "history.db").string()});
    alarms.wait(10s);
    if (alarms.out().find("NXR_2") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  host->send(SIGKILL);
  host->wait(10s);

  broker->start();
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  sub = std::make_unique<Subscriber>(port);
  host = run_host(outage);
  const auto raised = sub->wait_for("ryvhost/lab/ups-1/alarm", "\"event\":\"raised\"", 30s);
  ASSERT_TRUE(raised) << host->err();
  EXPECT_NE(raised->find("NXR_2"), std::string::npos);
  stop(host);
}

// Alarms raised in separate rounds go out one batch each: every event
// arrives once, none again with a later one's batch.
TEST_F(Mqtt, AlarmsOfSeparateRoundsArriveOnceEach) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  auto host = run_host(
      site({{220.1, {}, 0, 2}, {221.1, {1}, 0, 3}, {222.1, {1, 2}, 0, 3}, {223.1, {2}, 3600}}));
  ASSERT_TRUE(sub.wait_for("ryvhost/lab/ups-1/state", "223.1")) << host->err();
  ASSERT_TRUE(eventually([&] { return stored_events().size() == 3; })) << host->err();
  const std::vector<std::int64_t> stored = stored_ids();
  ASSERT_TRUE(sub.wait_until([&] { return came_in_order(sub.event_ids(kAlarmTopic), stored); }))
      << host->err();
  // The host's offline comes after whatever it published before it.
  stop(host);
  ASSERT_TRUE(sub.wait_for("ryvhost/lab/availability", "offline"));
  EXPECT_EQ(sub.event_ids(kAlarmTopic), stored);
}

// Several events out at once and the broker has acknowledged none or only
// the first when the host is killed: the mark stays behind what is
// unacknowledged, and the host started again sends it.
class MqttKilledInFlight : public Mqtt, public ::testing::WithParamInterface<int> {};

TEST_P(MqttKilledInFlight, EventsTheBrokerDidNotAcknowledgeGoOutAfterARestart) {
  const int acknowledged = GetParam();
  const std::vector<int> raised = {1, 2, 3, 4};
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  BrokerRelay relay(port, acknowledged);
  relay_port = relay.port();
  auto host = run_host(site({{220.1, {}, 0, 2}, {221.1, raised, 3600}}));
  const auto held = static_cast<int>(raised.size()) - acknowledged;
  ASSERT_TRUE(eventually([&] { return relay.alarms_held() == held; })) << host->err();
  ASSERT_TRUE(sub.wait_until(
      [&] { return sub.event_ids(kAlarmTopic).size() == static_cast<std::size_t>(acknowledged); }));
  // A few rounds more, for the mark where it stands to be committed.
  const std::size_t states = sub.payloads(kStateTopic).size();
  ASSERT_TRUE(sub.wait_until([&] { return sub.payloads(kStateTopic).size() >= states + 3; }));
  host->send(SIGKILL);
  host->wait(10s);

  relay.pass_all();
  const std::vector<std::int64_t> stored = stored_ids();
  ASSERT_EQ(stored.size(), raised.size());
  host = run_host(site({{220.1, {}, 3600}}));
  const std::vector<std::int64_t> unacknowledged(stored.begin() + acknowledged, stored.end());
  EXPECT_TRUE(sub.wait_until(
      [&] { return came_in_order(sub.event_ids(kAlarmTopic), unacknowledged); }, 30s))
      << host->err();
  stop(host);
}

INSTANTIATE_TEST_SUITE_P(Acknowledged, MqttKilledInFlight, ::testing::Values(0, 1),
                         [](const auto& row) { return "Of" + std::to_string(row.param); });

// Events out to the broker and not acknowledged when the connection drops
// go again on the next connection, and the outbox takes their
// acknowledgements.
TEST_F(Mqtt, EventsInFlightWhenTheConnectionDropsGoAgainOnTheNext) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  BrokerRelay relay(port, 0);
  relay_port = relay.port();
  auto host = run_host(site({{220.1, {}, 0, 2}, {221.1, {1, 2, 3}, 3600}}));
  ASSERT_TRUE(eventually([&] { return relay.alarms_held() == 3; })) << host->err();
  relay.pass_all();
  relay.cut();
  EXPECT_TRUE(host->wait_for_error("MQTT: lost the broker", 10s)) << host->err();
  const std::vector<std::int64_t> stored = stored_ids();
  EXPECT_TRUE(sub.wait_until([&] { return came_in_order(sub.event_ids(kAlarmTopic), stored); }))
      << host->err();
  // And acknowledged as the outbox's own: a restart does not send them again.
  EXPECT_TRUE(eventually([&] { return stored_mark() == stored.back(); })) << stored_mark();
  stop(host);
}

// More events than the outbox's window raised while the broker is away:
// once it is back they all go out, in order, once each, with no further
// alarm to set the outbox going.
TEST_F(Mqtt, MoreThanAWindowOfEventsFromAnOutageAllGoOutOnceItEnds) {
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  BrokerRelay relay(port);
  relay_port = relay.port();
  const std::vector<int> all(std::begin(kOneAlarmEach), std::end(kOneAlarmEach));
  // Raised, then cleared: two windows' worth and more.
  auto host = run_host(site({{220.1, {}, 0, 10}, {221.1, all, 0, 2}, {222.1, {}, 3600}}));
  ASSERT_TRUE(host->wait_for_error("MQTT: connected to", 10s)) << host->err();
  relay.set_down(true);
  ASSERT_TRUE(host->wait_for_error("MQTT: lost the broker", 10s)) << host->err();
  ASSERT_EQ(relay.alarms_relayed(), 0) << "the outage came after the alarms";
  ASSERT_TRUE(eventually([&] { return stored_events().size() == 2 * all.size(); })) << host->err();
  relay.set_down(false);
  const std::vector<std::int64_t> stored = stored_ids();
  ASSERT_TRUE(
      sub.wait_until([&] { return came_in_order(sub.event_ids(kAlarmTopic), stored); }, 40s))
      << sub.event_ids(kAlarmTopic).size() << " of " << stored.size() << " came\n"
      << host->err();
  stop(host);
  ASSERT_TRUE(sub.wait_for("ryvhost/lab/availability", "offline"));
  EXPECT_EQ(sub.event_ids(kAlarmTopic), stored);
}

// A message the client library refuses at run time is skipped, and what
// comes after it still goes out. The start checks leave one way to such a
// message: a history kept from a host that took names this one refuses,
// with events of a unit no longer configured still in the outbox. Here that
// unit's name holds U+FFFF, which the library refuses in a topic: its
// events are refused, logged once, each counted, and stay in the history;
// the other units' events arrive.
TEST_F(Mqtt, ARefusedPublishIsSkippedLoggedOnceCountedAndTheOutboxGoesOn) {
  const std::string old_name = "ups-\xEF\xBF\xBF";
  // More than the outbox's window: refused events that held their places
  // in it would stop it for every unit.
  constexpr int kRefused = static_cast<int>(ryvhost::MqttPublisher::kWindow) + 5;
  const fs::path db = dir.path() / "history.db";
  ryvhost::testing::save_unsent_events(db, 9, old_name, kRefused);
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  Subscriber sub(port);
  Json::Value extra;
  extra["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(port);
  extra["mqtt"]["topic_prefix"] = "ryvhost/lab";
  extra["http"]["listen"].append("127.0.0.1:0");
  const fs::path config = ryv::testing::write_site(
      dir.path(),
      {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, {{220.1, {1}, 3600}}),
       ryv::testing::simulated_nxr_unit("ups-2", 2, NXR_MODULE_PATH,
                                        {{220.1, {}, 2}, {221.1, {1}, 3600}})},
      extra);
  auto host = run_host(config);
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/ups-1/alarm", "\"event\":\"raised\"")) << host->err();
  EXPECT_TRUE(sub.wait_for("ryvhost/lab/ups-2/alarm", "\"event\":\"raised\"")) << host->err();
  ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
  const int http_port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
  const std::string metrics = ryv::testing::http_get(http_port, "/metrics").body;
  EXPECT_NE(
      metrics.find("\nryvhost_mqtt_refused_publishes_total " + std::to_string(kRefused) + "\n"),
      std::string::npos)
      << metrics;
  host->send(SIGTERM);
  EXPECT_EQ(host->wait(20s), 0) << host->err();

  const std::string refusal = "ryvhost: MQTT: cannot publish unit " + old_name +
                              "'s message on ryvhost/lab/" + old_name +
                              "/alarm: Malformed UTF-8; such messages are skipped, and alarm "
                              "events stay in the history\n";
  const std::string err = host->err();
  const auto first = err.find(refusal);
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find(refusal, first + 1), std::string::npos) << "logged more than once:\n" << err;
  for (const auto& [topic, payload] : sub.messages)
    EXPECT_EQ(topic.find("\xEF\xBF\xBF"), std::string::npos) << topic;
  ryvhost::HistoryStore store(db, ryvhost::HistoryStore::Mode::read_only);
  EXPECT_EQ(store.alarm_events(9, 100).size(), static_cast<std::size_t>(kRefused))
      << "the refused events stay in the history";
  EXPECT_EQ(store.outbox_mark(ryvhost::MqttPublisher::kOutbox), store.last_event_id())
      << "the mark passed the refused events";
}

// A fleet: many hosts of many units on one broker. The subscriber sees
// every unit's state in every round. Heavy: `make test-integration` runs
// it (as ryvhost_mqtt_fleet_test, which sets RYV_FLEET).
TEST_F(Mqtt, AFleetOfHostsPublishesEveryUnitEveryRound) {
  if (std::getenv("RYV_FLEET") == nullptr) GTEST_SKIP() << "set RYV_FLEET to run the fleet";
  constexpr int kHosts = 20, kUnits = 25;
  constexpr auto kPoll = 2s;
  Broker broker(dir.path() / "broker", port);
  ASSERT_TRUE(ryv::testing::accepts(port, 10s));
  ChildProcess sub({"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                    "fleet/+/+/state", "-v"});
  std::vector<std::unique_ptr<ryv::testing::ScratchDir>> dirs;
  std::vector<std::unique_ptr<ChildProcess>> hosts;
  for (int h = 0; h < kHosts; ++h) {
    dirs.push_back(std::make_unique<ryv::testing::ScratchDir>("ryv-fleet"));
    std::vector<Json::Value> units;
    for (int u = 0; u < kUnits; ++u) {
      Json::Value unit = ryv::testing::simulated_nxr_unit("ups-" + std::to_string(u), u + 1,
                                                          NXR_MODULE_PATH, {{200.0 + h, {}, 3600}});
      unit["poll_interval_ms"] = static_cast<int>(kPoll.count() * 1000);
      units.push_back(unit);
    }
    Json::Value extra;
    extra["mqtt"]["broker"] = "mqtt://127.0.0.1:" + std::to_string(port);
    extra["mqtt"]["client_id"] = "host-" + std::to_string(h);
    extra["mqtt"]["topic_prefix"] = "fleet/host-" + std::to_string(h);
    hosts.push_back(run_host(ryv::testing::write_site(dirs.back()->path(), units, extra)));
  }
  // After a warm-up, count each unit's states over a window of rounds.
  std::this_thread::sleep_for(6s);
  std::map<std::string, int> states;
  const auto window = 5 * kPoll;
  for (const auto until = Clock::now() + window; Clock::now() < until;) {
    const auto line =
        sub.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    if (!line) break;
    ++states[line->substr(0, line->find(' '))];
  }
  EXPECT_EQ(states.size(), static_cast<std::size_t>(kHosts * kUnits));
  for (const auto& [topic, n] : states) EXPECT_GE(n, 4) << topic;  // 5 rounds, give or take one
  for (auto& host : hosts) stop(host);
}

}  // namespace
