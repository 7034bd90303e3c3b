// Analog checks: limit tables with hysteresis, and report bands.
//
// Both run inside the configurable evaluation with check_mutex_ held and
// take no lock of their own. Values come from json_data_, which GenJsonData
// brought up to date before the lock was taken.
#pragma once

#include <cstdint>
#include <ctime>

#include <boost/lexical_cast.hpp>

// A limit rule latches: it is raised when the value reaches the limit and
// cleared only when the value is back at the recover value, so a signal
// hovering at the limit does not flap. Comparisons are single-precision and
// inclusive; a NaN passes no test and so leaves the latch as it was.
//
// Every rule whose signal has a numeric value is reported each call, changed
// or not, so the host always holds the current state.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::CheckSignalThresholdMap(
    std::map<std::string, LimitRule>& rules, bool upper) {
  for (auto& [name, rule] : rules) {
    // A plain look-up: a signal the device does not deliver is not added.
    const Json::Value* member = json_data_.find(name.data(), name.data() + name.size());
    if (member == nullptr || !member->isNumeric()) continue;
    const float value = member->asFloat();

    auto& [alarm_id, limit, recover, active, level] = rule;
    if (!active)
      active = upper ? value >= limit : value <= limit;
    else
      active = !(upper ? value <= recover : value >= recover);

    const std::string value_text = boost::lexical_cast<std::string>(value);
    std::string alarm_text;
    if (active) {
      alarm_text.reserve(64);
      alarm_text.append("当前值").append(value_text);
      alarm_text.append(upper ? "高于阈值:" : "低于阈值:");
      alarm_text.append(boost::lexical_cast<std::string>(limit));
    }
    RyvVDevice::CheckThresholdBool(level, name, alarm_id, value_text, alarm_text, active, 1);
  }
}

// A value is reported again when it leaves the absolute band or the
// percentage band around the last reported value, or when the report period
// has passed since the last report. The host's settings are floats, and the
// tests are made in float exactly as the host defines them: the percentage
// bound multiplies before it divides, and the period test converts both
// times to float (at present-day times a float holds whole seconds only in
// steps of 128, so a period falls due up to 128 s late or early).
//
// `settings_key` names the settings that serve for `signal_key` while the
// signal has none of its own: they are copied whole, once.
template <class Data, class Protocol, int N>
bool UniDataDevice<Data, Protocol, N>::CheckAOReport(const std::string& settings_key,
                                                     const std::string& signal_key, float value) {
  auto& settings = this->bao_settings;
  auto entry = settings.find(signal_key);
  if (entry == settings.end()) {
    const auto shared = settings.find(settings_key);
    if (shared == settings.end()) return false;
    entry = settings.emplace(signal_key, shared->second).first;
  }
  RyvVDevice::BAOSetting& s = entry->second;

  const bool abs_due =
      s.abs_on && (value > s.last_value + s.abs_delta || value < s.last_value - s.abs_delta);
  const bool pct_due = s.pct_on && (value > s.last_value * (s.pct_delta + 100.0F) / 100.0F ||
                                    value < s.last_value * (100.0F - s.pct_delta) / 100.0F);
  const float now = static_cast<float>(std::time(nullptr));
  const bool period_due =
      s.period_on && now > static_cast<float>(s.last_time) + s.period_minutes * 60.0F;
  if (!abs_due && !pct_due && !period_due) return false;

  // The host sees the new last report when it is told of it.
  s.last_value = value;
  s.last_time = static_cast<std::uint32_t>(std::time(nullptr));
  RyvVDevice::CheckAOReport(signal_key, value);
  return true;
}
