// Round work: completion of a round, the configurable evaluation that the
// operator mode selects, and its analog checks.
//
// The evaluation's look-ups insert on a miss, as the host expects: a rule
// naming an alarm id the host maps do not hold adds a zero entry to them,
// and a rule naming a signal json_data_ does not hold adds a null member.
// The analog checks run with check_mutex_ held and take no lock of their
// own; their values come from json_data_, which GenJsonData brought up to
// date before the lock was taken.
//
// The lines written to standard output are part of the device's interface,
// word for word; each says so where it is written.
#pragma once

#include <cstdint>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/lexical_cast.hpp>

#include "unidata/rule_text.h"

// ---- round completion -------------------------------------------------------

// Stamp, publish, evaluate, save; each step in the host's order.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::RoundDone() {
  if (!this->data_ready) this->data_ready = true;
  this->round_time = boost::posix_time::second_clock::local_time();
  ryv::put_le(data_.round_stamp, static_cast<std::uint64_t>(get_ttime(this->round_time)),
              sizeof data_.round_stamp);
  RyvVDevice::SendSP(N, record_bytes(), sizeof(Data), false);
  this->Reset();
  this->rule_seq = 1;
  this->alarm_flag = false;
  RunCheckThreshold();
  EvaluateConfiguredRules();
  // Part of the interface, verbatim: not a leftover of debugging.
  std::cout << "rvSize is " << this->rule_values.size() << '\n';
  const bool batch_alarm = RyvVDevice::DoBatchCheckThreshold(this->rule_values);
  this->alarm_flag = this->alarm_flag || batch_alarm;
  RyvVDevice::SaveDeviceHistory(record_bytes(), sizeof(Data));
  this->rule_values.clear();
}

// ---- the configurable evaluation --------------------------------------------

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateConfiguredRules() {
  if (b_mode_ != 1 && b_mode_ != 3 && b_mode_ != 5) return;
  GenJsonData();  // before the lock: a device's GenJsonData may take it itself
  const std::scoped_lock lock(check_mutex_);
  if (b_mode_ == 1) {
    EvaluateUnicomRules();
  } else if (b_mode_ == 3) {
    EvaluateMobileRules();
  } else {
    EvaluateLimitTables();
  }
}

// Mode 1: per-signal checks over the "AI" rules. The threshold check and the
// report settings use the operator's companion id of the signal's alarm id:
// '6' at index 3 and '1' at index 8. Operator ids have 9 characters; of a
// shorter id only the positions it has are replaced, so a malformed rule
// file never makes the device write past the id.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateUnicomRules() {
  constexpr std::pair<std::size_t, char> kCompanionChars[] = {{3, '6'}, {8, '1'}};
  std::string companion_id;
  for (const auto& [signal, rule] : ai_signals_) {
    const auto& [alarm_id, name] = rule;
    const Json::Value& value = json_data_[signal];
    if (value.isNull()) continue;
    companion_id = alarm_id;
    for (const auto& [index, c] : kCompanionChars)
      if (index < companion_id.size()) companion_id[index] = c;
    RyvVDevice::CheckThreshold(companion_id, name, value.asFloat(), 1);
    CheckAOReport(companion_id, alarm_id, value.asFloat());
  }
}

// Mode 3: comparison rules over the "ALARM" rules. A rule's key is the
// signal name, optionally followed by "_" and a suffix that keeps several
// rules of one signal apart (the name ends at the key's first "_" unless
// the device names its signals whole in rule_signal_names_); its value is
// the alarm id and the comparison word, joined by ",". Every rule is
// logged; one whose alarm id has no level is not checked.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateMobileRules() {
  std::string text;
  for (const auto& [key, rule] : alarm_rules_) {
    const std::string data_name = ryv::unidata::rule_signal_name(key, rule_signal_names_);
    const auto [alarm_id, comparison_word] = ryv::unidata::split_at_first(rule, ',');

    const int level = this->alarm_levels[alarm_id];
    const float threshold = this->alarm_thresholds[alarm_id];
    const Json::Value& value = json_data_[data_name];
    const std::string_view shown = ryv::unidata::json_stream_text(value);
    // Part of the interface, verbatim: one line per rule, checked or not.
    std::cout << "dataName:" << data_name << " alarmId:" << alarm_id
              << " alarmComp:" << comparison_word << " level:" << level << " realvalue:" << shown
              << " vs " << threshold << '\n';
    if (level == 0) continue;

    const std::string& desc = alarm_descs_[alarm_id];
    const auto* comparison = ryv::unidata::find_value_comparison(comparison_word);
    if (comparison == nullptr) continue;
    text.assign(desc).append(shown);
    const bool condition = comparison->holds(value, Json::Value(static_cast<double>(threshold)));
    RyvVDevice::CheckThresholdBool(level, alarm_id, alarm_id, alarm_names_[alarm_id], text,
                                   condition, 1);
  }
}

// Mode 5: the four limit tables, upper before lower, first before second.
template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::EvaluateLimitTables() {
  const std::pair<std::map<std::string, LimitRule>*, bool> tables[] = {
      {&up_limits_, true}, {&up2_limits_, true}, {&low_limits_, false}, {&low2_limits_, false}};
  for (const auto& [table, upper] : tables) CheckSignalThresholdMap(*table, upper);
}

// ---- analog checks ----------------------------------------------------------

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
