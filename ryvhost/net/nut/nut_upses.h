// The units as NUT clients see them: one UPS per unit, its variables under
// NUT's standard names, fresh or stale.
//
// The variables of a device type come from a table (NutMapping, as data:
// device_types); every unit has device.type, driver.name,
// driver.version and ups.status, ups.alarm while a status alarm is active,
// and device.mfr, ups.mfr, device.model and ups.model when the site names
// them. Values are those the view of the units (live_units) took from the device
// at the end of the last completed round, given out until the next round.
//
// A unit's data are stale unless fresh as live_units says (data_fresh):
// while its link is not up, before its first round of this run, and once
// its last round is older than two poll intervals plus that round's time.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nut/protocol.h"
#include "ryvhost/base/event_loop.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/devices/device_types.h"
#include "ryvhost/model/unit_state.h"
#include "ryvhost/net/live_units.h"

namespace ryvhost {

// A number as NUT gives it: decimal, never an exponent, the shortest text
// that reads back as the same float ("220.3"). Empty for NaN and infinities.
std::string nut_number_text(float value);

class NutUpses : public nut::UpsDirectory, public UnitObserver {
 public:
  using Now = Clock::time_point (*)();
  // REQUIRES: `live` outlives this and observes the units ahead of it.
  explicit NutUpses(const LiveUnits& live, Now now = &Clock::now) : live_(live), now_(now) {}

  // One UPS for every unit of `live`: called once they are all attached
  // there, before clients come. `configured` says what the site tells of
  // each unit (its device's maker and model), by name.
  // REQUIRES: `configured` outlives this.
  void attach_units(const std::vector<UnitConfig>& configured);

  std::size_t count() const override { return upses_.size(); }
  const nut::Ups& at(std::size_t i) const override { return upses_[i].ups; }
  const nut::Ups* find(std::string_view name) const override;
  // The UPS serving the unit of this name (UnitState::name); null: none.
  const nut::Ups* of_unit(std::string_view unit_name) const;
  bool stale(const nut::Ups& ups) const override;

  void on_round(const UnitState& unit, SignalReader& signals) override;

 private:
  struct Entry {
    const LiveUnits::Entry* live;
    const UnitConfig* configured;  // null: the site does not name the unit
    nut::Ups ups;
  };
  static void take_values(Entry& entry, bool with_values);

  const LiveUnits& live_;
  Now now_;
  std::vector<Entry> upses_;
};

}  // namespace ryvhost
