// Fuzz target: the simulator's scenario reader over arbitrary documents,
// then a player walking the scenario it accepts through rounds and time.
//
// Only ScenarioError may escape the reader; an accepted scenario has steps,
// each held for a number of rounds or of seconds above zero, and the player
// never leaves them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include <json/json.h>

#include "fuzz/fuzz_input.h"
#include "sim/nxr_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::Value doc;
  {
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    try {
      if (!Json::parseFromStream(builder, in, &doc, &errors)) return -1;
    } catch (const Json::Exception&) {
      return -1;  // nested past the reader's depth limit
    }
  }
  nxr_sim::Scenario scenario;
  try {
    scenario = nxr_sim::parse_scenario(doc);
  } catch (const nxr_sim::ScenarioError&) {
    return 0;
  }
  FUZZ_REQUIRE(!scenario.steps.empty());
  for (const nxr_sim::Step& step : scenario.steps)
    FUZZ_REQUIRE((step.hold_rounds > 0) != (step.hold_seconds > 0));

  const std::size_t steps = scenario.steps.size();
  nxr_sim::ScenarioPlayer player(std::move(scenario));
  nxr_sim::Clock::time_point now{};
  for (int round = 0; round < 50; ++round) {
    now += std::chrono::milliseconds(700);
    player.advance(now);
    player.round_started(now);
    FUZZ_REQUIRE(player.step_index() < steps);
  }
  return 0;
}
