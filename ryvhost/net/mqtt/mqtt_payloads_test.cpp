// The state a unit's MQTT state topic carries: the link, and while it is
// down, why, beside the last completed round's values. The discovery
// messages Home Assistant reads, and the reading back of them from the
// broker that tells this host's own from anyone else's.
#include "ryvhost/net/mqtt/mqtt_payloads.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ryvhost/ryvhost.h"
#include "testing/host_site.h"

namespace {

using ryvhost::UnitState;

TEST(StatePayload, SaysWhyTheLinkIsDownOnlyWhileItIs) {
  struct Case {
    UnitState::Link link;
    const char* problem;  // the unit's link_problem
    const char* word;     // "link"
    bool has_problem;
  };
  const Case cases[] = {
      {UnitState::Link::up, "", "up", false},
      {UnitState::Link::down, "port tcp://127.0.0.1:4001: connect: timed out", "down", true},
      // Cleared with the link's recovery; a leftover is not shown.
      {UnitState::Link::up, "port /dev/ttyUSB0: read: Input/output error", "up", false},
  };
  const std::vector<ryvhost::LiveSignal> signals = {{"in_va", "V", 220.5F}};
  for (const Case& c : cases) {
    UnitState unit;
    unit.name = "ups-1";
    unit.device_type = "nxr";
    unit.rounds_completed = 1;
    unit.last_round_time = 1767225600;
    unit.link = c.link;
    unit.link_problem = c.problem;
    const Json::Value v =
        ryv::testing::json_of(ryvhost::state_payload(unit, signals, "on battery"));
    SCOPED_TRACE(v.toStyledString());
    EXPECT_EQ(v["link"].asString(), c.word);
    EXPECT_EQ(v.get("link_problem", Json::nullValue),
              c.has_problem ? Json::Value(c.problem) : Json::Value());
    EXPECT_FLOAT_EQ(v["signals"]["in_va"].asFloat(), 220.5F) << "the last round's values stay";
    EXPECT_EQ(v["power_state"].asString(), "on battery");
  }
}

constexpr const char* kPrefix = "ryvhost/hall-a";
constexpr const char* kClient = "ryvhost-hall-a";

UnitState nxr_unit(const std::string& name) {
  UnitState unit;
  unit.name = name;
  unit.device_type = "nxr";
  return unit;
}

// Every discovery message by its topic, parsed.
std::map<std::string, Json::Value> discovery_of(const UnitState& unit) {
  std::map<std::string, Json::Value> by_topic;
  for (const auto& m : ryvhost::discovery_messages(kPrefix, kClient, unit))
    by_topic[m.topic] = ryv::testing::json_of(m.payload);
  return by_topic;
}

TEST(Discovery, EveryEntityHasItsOriginAnEnglishNameAndAStableId) {
  struct Case {
    const char* topic;
    const char* name;
    const char* unique_id;  // as every earlier version made it
    const char* default_entity_id;
    const char* state_topic;
    const char* device_class;
  };
  const Case cases[] = {
      {"homeassistant/sensor/ryvhost-hall-a_hall-a-ups/in_va/config", "Input voltage L1",
       "ryvhost-hall-a_hall-a-ups_in_va", "sensor.ryvhost-hall-a_hall-a-ups_in_va",
       "ryvhost/hall-a/hall-a-ups/state", "voltage"},
      {"homeassistant/sensor/ryvhost-hall-a_hall-a-ups/out_ia/config", "Output current L1",
       "ryvhost-hall-a_hall-a-ups_out_ia", "sensor.ryvhost-hall-a_hall-a-ups_out_ia",
       "ryvhost/hall-a/hall-a-ups/state", "current"},
      {"homeassistant/sensor/ryvhost-hall-a_hall-a-ups/dc_v2/config", "DC bus 2 voltage",
       "ryvhost-hall-a_hall-a-ups_dc_v2", "sensor.ryvhost-hall-a_hall-a-ups_dc_v2",
       "ryvhost/hall-a/hall-a-ups/state", "voltage"},
      {"homeassistant/binary_sensor/ryvhost-hall-a_hall-a-ups/NXR_2/config",
       "Mains voltage abnormal", "ryvhost-hall-a_hall-a-ups_NXR_2",
       "binary_sensor.ryvhost-hall-a_hall-a-ups_NXR_2", "ryvhost/hall-a/hall-a-ups/state",
       "problem"},
      {"homeassistant/binary_sensor/ryvhost-hall-a_hall-a-ups/link/config", "Link",
       "ryvhost-hall-a_hall-a-ups_link", "binary_sensor.ryvhost-hall-a_hall-a-ups_link",
       "ryvhost/hall-a/hall-a-ups/availability", "connectivity"},
  };
  const auto by_topic = discovery_of(nxr_unit("hall-a-ups"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    ASSERT_EQ(by_topic.count(c.topic), 1U);
    const Json::Value& v = by_topic.at(c.topic);
    EXPECT_EQ(v["name"].asString(), c.name);
    EXPECT_EQ(v["unique_id"].asString(), c.unique_id);
    EXPECT_EQ(v["default_entity_id"].asString(), c.default_entity_id);
    EXPECT_EQ(v["state_topic"].asString(), c.state_topic);
    EXPECT_EQ(v["device_class"].asString(), c.device_class);
  }
  // What holds for every one of them.
  for (const auto& [topic, v] : by_topic) {
    SCOPED_TRACE(topic);
    EXPECT_FALSE(v.isMember("object_id")) << "replaced by default_entity_id";
    EXPECT_EQ(v["origin"]["name"].asString(), "ryvhost");
    EXPECT_EQ(v["origin"]["sw_version"].asString(), ryvhost::kVersion);
    EXPECT_FALSE(v["origin"].isMember("support_url"));
    const std::string component = topic.substr(14, topic.find('/', 14) - 14);
    EXPECT_EQ(v["default_entity_id"].asString(), component + "." + v["unique_id"].asString());
    const std::string name = v["name"].asString();
    ASSERT_FALSE(name.empty());
    EXPECT_TRUE(std::isupper(static_cast<unsigned char>(name[0])) != 0) << name;
    EXPECT_EQ(name.find('_'), std::string::npos) << "a raw key for a name: " << name;
    EXPECT_EQ(v["availability"][0]["topic"].asString(), "ryvhost/hall-a/availability");
  }
  EXPECT_EQ(by_topic.size(), 11U + 24U + 1U);
}

// The link's sensor says "disconnected" while the unit's link is down
// instead of going unavailable with it: it reads the unit's availability
// and depends on the host's alone.
TEST(Discovery, TheLinkSensorReadsTheUnitsAvailabilityAndStaysAvailableWhileItIsDown) {
  const auto by_topic = discovery_of(nxr_unit("ups-1"));
  const Json::Value& link =
      by_topic.at("homeassistant/binary_sensor/ryvhost-hall-a_ups-1/link/config");
  EXPECT_EQ(link["state_topic"].asString(), "ryvhost/hall-a/ups-1/availability");
  EXPECT_EQ(link["payload_on"].asString(), "online");
  EXPECT_EQ(link["payload_off"].asString(), "offline");
  ASSERT_EQ(link["availability"].size(), 1U);
  EXPECT_EQ(link["availability"][0]["topic"].asString(), "ryvhost/hall-a/availability");
  // The others go unavailable with the link, as their values are old.
  const Json::Value& in_va = by_topic.at("homeassistant/sensor/ryvhost-hall-a_ups-1/in_va/config");
  ASSERT_EQ(in_va["availability"].size(), 2U);
  EXPECT_EQ(in_va["availability"][1]["topic"].asString(), "ryvhost/hall-a/ups-1/availability");
  EXPECT_EQ(in_va["availability_mode"].asString(), "all");
}

// Read back from the broker, a discovery message is this host's when it
// names the node and the state topic of one of its units; anything else
// retained there (other hosts, other programs, junk) is left alone.
TEST(Discovery, AMessageReadBackIsThisHostsOnlyWhenItsNodeAndStateTopicAgree) {
  const auto ours = ryvhost::discovery_messages(kPrefix, kClient, nxr_unit("ups.2"));
  const std::string topic = "homeassistant/sensor/ryvhost-hall-a_ups_2/in_va/config";
  const std::string payload = ryv::testing::json_of(ours.front().payload).toStyledString();
  ASSERT_EQ(ours.front().topic, topic);
  const auto others = [](const char* prefix, const char* client, const char* unit) {
    return ryvhost::discovery_messages(prefix, client, nxr_unit(unit));
  };
  struct Case {
    const char* what;
    std::string prefix, client_id, topic, payload;
    std::optional<std::string> unit;
  };
  const Case cases[] = {
      {"every sensor of ours", kPrefix, kClient, topic, payload, "ups.2"},
      {"our link's", kPrefix, kClient, ours.back().topic, ours.back().payload, "ups.2"},
      {"another host's client id", kPrefix, "ryvhost-hall-b", topic, payload, std::nullopt},
      {"a host one level below our prefix", "ryvhost", "ryvhost-hall-a",
       others("ryvhost/hall-a", "ryvhost", "x").front().topic,
       others("ryvhost/hall-a", "ryvhost", "x").front().payload, std::nullopt},
      {"another prefix", "ryvhost/hall-b", kClient, topic, payload, std::nullopt},
      {"a topic of another form", kPrefix, kClient,
       "homeassistant/sensor/ryvhost-hall-a_ups_2/config", payload, std::nullopt},
      {"not under the discovery prefix", kPrefix, kClient,
       "elsewhere/sensor/ryvhost-hall-a_ups_2/in_va/config", payload, std::nullopt},
      {"not JSON", kPrefix, kClient, topic, "{\"state_topic\":", std::nullopt},
      {"a JSON array", kPrefix, kClient, topic, "[1]", std::nullopt},
      {"a state topic that is no text", kPrefix, kClient, topic, "{\"state_topic\":7}",
       std::nullopt},
      {"a state topic of another leaf", kPrefix, kClient, topic,
       "{\"state_topic\":\"ryvhost/hall-a/ups.2/alarm\"}", std::nullopt},
      {"a state topic of another unit than the node's", kPrefix, kClient, topic,
       "{\"state_topic\":\"ryvhost/hall-a/ups-3/state\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ryvhost::announced_unit(c.prefix, c.client_id, c.topic, c.payload), c.unit);
  }
}

}  // namespace
