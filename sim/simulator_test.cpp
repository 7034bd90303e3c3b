#include <gtest/gtest.h>

#include "sim/nxr_sim.h"

TEST(Simulator, DefaultScenarioParses) {
  EXPECT_EQ(nxr_sim::parse_scenario(nxr_sim::default_scenario_json()).steps.size(), 12U);
}
