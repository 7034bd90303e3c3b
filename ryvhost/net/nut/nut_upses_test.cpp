// The units as NUT sees them: ups.status and ups.alarm from the status
// alarms, numbers without noise, and when the data go stale.
#include "ryvhost/net/nut/nut_upses.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using ryvhost::Clock;
using ryvhost::NutUpses;
using ryvhost::UnitState;

Clock::time_point fake_now;
Clock::time_point now() { return fake_now; }

class Signals : public ryvhost::SignalReader {
 public:
  std::map<std::string, float> values;
  ryvhost::SignalReading read(const std::string& name) override {
    const auto it = values.find(name);
    if (it == values.end()) return {false, 0.0F, "no such signal"};
    return {true, it->second, {}};
  }
};

UnitState nxr_unit() {
  UnitState unit;
  unit.name = "ups-1";
  unit.device_type = "nxr";
  unit.data_id = 7;
  unit.link = UnitState::Link::up;
  return unit;
}

void set_alarm(UnitState& unit, const char* key, bool active) {
  unit.alarms.report({key, "id", 1, 1, "first", "second", active}, 0);
}

// A unit as NUT sees it: through the view of the units, which takes the
// signals; `configured` is what the site says of units.
struct View {
  explicit View(const UnitState& unit, std::vector<ryvhost::UnitConfig> site_units = {})
      : configured(std::move(site_units)) {
    live.attach(unit, 1000ms);
    upses.attach_units(configured);
  }
  std::vector<ryvhost::UnitConfig> configured;
  ryvhost::LiveUnits live;
  NutUpses upses{live, now};
};

// Completes a round at `fake_now` that took `took`.
void complete_round(UnitState& unit, View& view, Signals& signals, Clock::duration took) {
  unit.last_completed = fake_now;
  unit.last_round_took = took;
  view.live.on_round(unit, signals);
  view.upses.on_round(unit, signals);
}

std::string value_of(const NutUpses& upses, const std::string& name) {
  for (const auto& v : upses.at(0).variables)
    if (v.name == name) return v.value;
  return "<absent>";
}

TEST(NutUpses, StatusAndAlarmFollowTheActiveStatusAlarms) {
  const struct {
    std::vector<const char*> active;
    const char* status;
    const char* alarm;
  } cases[] = {
      {{}, "OL", "<absent>"},
      {{"NXR_2"}, "OB ALARM", "mains voltage abnormal"},
      {{"NXR_2", "NXR_6"},
       "OB LB ALARM",
       "mains voltage abnormal, battery group 1 below its lower limit"},
      {{"NXR_6"}, "OL LB ALARM", "battery group 1 below its lower limit"},
      {{"NXR_22", "NXR_1"}, "OL ALARM", "units not synchronised, fan fault"},
      {{"HOST-LINK"}, "OL", "<absent>"},  // not a status item of the UPS
  };
  for (const auto& c : cases) {
    UnitState unit = nxr_unit();
    View view(unit);
    const NutUpses& upses = view.upses;
    for (const char* key : c.active) set_alarm(unit, key, true);
    Signals signals;
    complete_round(unit, view, signals, 100ms);
    EXPECT_EQ(value_of(upses, "ups.status"), c.status) << c.status;
    EXPECT_EQ(value_of(upses, "ups.alarm"), c.alarm) << c.status;
  }
}

TEST(NutUpses, ValuesAreTheShortestDecimalsAndRefusedOrNonFiniteOnesAreLeftOut) {
  EXPECT_EQ(ryvhost::nut_number_text(220.3F), "220.3");
  EXPECT_EQ(ryvhost::nut_number_text(1e-7F), "0.0000001");
  EXPECT_EQ(ryvhost::nut_number_text(53.8F), "53.8");
  EXPECT_EQ(ryvhost::nut_number_text(std::numeric_limits<float>::quiet_NaN()), "");

  UnitState unit = nxr_unit();
  View view(unit);
  const NutUpses& upses = view.upses;
  Signals signals;
  signals.values = {{"in_va", 220.3F}, {"out_va", std::nanf("")}};
  complete_round(unit, view, signals, 100ms);
  EXPECT_EQ(value_of(upses, "input.voltage"), "220.3");
  EXPECT_EQ(value_of(upses, "input.L1-N.voltage"), "220.3");
  EXPECT_EQ(value_of(upses, "output.voltage"), "<absent>");      // NaN
  EXPECT_EQ(value_of(upses, "input.L2-N.voltage"), "<absent>");  // refused
  EXPECT_EQ(upses.at(0).description, "nxr, data id 7");
}

// The site's maker and model are the device's and the UPS's, each only when
// named, and only for the unit they are named for.
TEST(NutUpses, TheSitesManufacturerAndModelAreServedForTheirUnitWhenNamed) {
  const auto unit_config = [](const char* name, const char* manufacturer, const char* model) {
    ryvhost::UnitConfig c;
    c.name = name;
    c.manufacturer = manufacturer;
    c.model = model;
    return c;
  };
  const struct {
    std::vector<ryvhost::UnitConfig> configured;
    const char* manufacturer;
    const char* model;
  } cases[] = {
      {{unit_config("ups-1", "Ryvtek", "NXR \"30\" kVA")}, "Ryvtek", "NXR \"30\" kVA"},
      {{unit_config("ups-1", "", "NXR-30")}, "<absent>", "NXR-30"},
      {{unit_config("ups-1", "Ryvtek", "")}, "Ryvtek", "<absent>"},
      {{unit_config("ups-2", "Other", "X1"), unit_config("ups-1", "Ryvtek", "N")}, "Ryvtek", "N"},
      {{unit_config("ups-2", "Other", "X1")}, "<absent>", "<absent>"},
      {{}, "<absent>", "<absent>"},
  };
  for (const auto& c : cases) {
    UnitState unit = nxr_unit();
    View view(unit, c.configured);
    Signals signals;
    for (const bool after_a_round : {false, true}) {
      if (after_a_round) complete_round(unit, view, signals, 100ms);
      const NutUpses& upses = view.upses;
      EXPECT_EQ(value_of(upses, "device.mfr"), c.manufacturer) << c.model << after_a_round;
      EXPECT_EQ(value_of(upses, "ups.mfr"), c.manufacturer) << c.model << after_a_round;
      EXPECT_EQ(value_of(upses, "device.model"), c.model) << c.model << after_a_round;
      EXPECT_EQ(value_of(upses, "ups.model"), c.model) << c.model << after_a_round;
      EXPECT_EQ(value_of(upses, "device.type"), "ups");
    }
  }
}

// NUT clients find a unit under its nut_name, and only there; the outlets
// still know it by its name.
TEST(NutUpses, AUnitIsServedUnderItsNutName) {
  UnitState unit = nxr_unit();
  unit.name = "上海-ups";
  ryvhost::UnitConfig named;
  named.name = "上海-ups";
  named.nut_name = "shanghai-1";
  ryvhost::UnitConfig unnamed;  // a unit without one keeps its name
  unnamed.name = "上海-ups";
  for (const ryvhost::UnitConfig& c : {named, unnamed}) {
    View view(unit, {c});
    const NutUpses& upses = view.upses;
    ASSERT_EQ(upses.count(), 1U);
    EXPECT_EQ(upses.at(0).name, c.name_for_nut());
    EXPECT_EQ(upses.find(c.name_for_nut()), &upses.at(0));
    EXPECT_EQ(upses.of_unit("上海-ups"), &upses.at(0));
    EXPECT_EQ(upses.of_unit(c.name_for_nut()), c.nut_name.empty() ? &upses.at(0) : nullptr);
    if (!c.nut_name.empty()) {
      EXPECT_EQ(upses.find("上海-ups"), nullptr);
    }
  }
}

TEST(NutUpses, DataGoStaleWithTheLinkOrPastTwoIntervalsAndTheRound) {
  UnitState unit = nxr_unit();
  View view(unit);
  const NutUpses& upses = view.upses;
  const nut::Ups& ups = upses.at(0);
  fake_now = Clock::time_point(100s);
  EXPECT_TRUE(upses.stale(ups)) << "no round yet in this run";

  Signals signals;
  complete_round(unit, view, signals, 300ms);
  EXPECT_FALSE(upses.stale(ups));
  fake_now += 2300ms;
  EXPECT_FALSE(upses.stale(ups));
  fake_now += 1ms;
  EXPECT_TRUE(upses.stale(ups));

  // Rounds longer than the interval run back to back: the interval counts
  // as the round's time.
  complete_round(unit, view, signals, 4s);
  fake_now += 12s;
  EXPECT_FALSE(upses.stale(ups));
  fake_now += 1ms;
  EXPECT_TRUE(upses.stale(ups));

  complete_round(unit, view, signals, 300ms);
  unit.link = UnitState::Link::down;
  EXPECT_TRUE(upses.stale(ups));
  EXPECT_EQ(upses.find("ups-1"), &ups);
  EXPECT_EQ(upses.find("ups-2"), nullptr);
}

}  // namespace
