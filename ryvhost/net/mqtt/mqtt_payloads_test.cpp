// The state a unit's MQTT state topic carries: the link, and while it is
// down, why, beside the last completed round's values.
#include "ryvhost/net/mqtt/mqtt_payloads.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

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

}  // namespace
