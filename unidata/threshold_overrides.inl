// Threshold overrides from the settings document's "thresholdSetting".
//
// Mode 3: members named by alarm id give the alarm's name and the prefix of
// its alarm text ("NMAlarmID;ID;SignalNumber;"):
//   {"2A2430401": {"SignalName": ..., "NMAlarmID": ..., "ID": ..., "SignalNumber": ...}}
// Mode 5: members (names unused) give per-signal limits, each limit complete
// only with its value, recover value and level:
//   {"any": {"ID": ..., "SignalName": ..., "UpValue": ..., "UpReconverValue": ...,
//            "UpAlarmLevel": ..., "Up2...", "Low...", "Low2..."}}
// Values are read through their text form and converted with atof / atoi, so
// numbers and numeric texts are alike and other texts give 0. A value that
// has no text form (an array or object) raises the JSON library's error.
#pragma once

#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

// Helpers of the settings steps only, not of the device's interface.
namespace ryv::settings_detail {

// atof of a settings text, narrowed to float; beyond float's range it gives
// the infinity of its sign instead of an undefined conversion.
inline float float_from_text(const std::string& text) {
  const double value = std::atof(text.c_str());
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

// Writes table[name] from the value, recover-value and level members of
// `entry` when all three are present with a non-empty text; otherwise leaves
// the table as it is. The entry starts inactive.
inline void fill_limit_rule(const Json::Value& entry, const std::string& name,
                            const std::string& id, const char* value_key,
                            const char* recover_key, const char* level_key, const char* suffix,
                            std::map<std::string, LimitRule>& table) {
  if (entry[value_key].isNull() || entry[recover_key].isNull() || entry[level_key].isNull())
    return;
  const std::string value = entry[value_key].asString();
  if (value.empty()) return;
  const std::string recover = entry[recover_key].asString();
  if (recover.empty()) return;
  const std::string level = entry[level_key].asString();
  if (level.empty()) return;
  table[name] = LimitRule(id + suffix, float_from_text(value), float_from_text(recover), false,
                          std::atoi(level.c_str()));
}

}  // namespace ryv::settings_detail

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::ReadThresholdSettings(const Json::Value& settings) {
  if (b_mode_ == 3) ReadAlarmDescriptions(settings["thresholdSetting"]);
  if (b_mode_ == 5) ReadLimitTables(settings["thresholdSetting"]);
}

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::ReadAlarmDescriptions(const Json::Value& thresholds) {
  std::cout << "here 1\n";
  if (thresholds.isNull()) return;
  std::cout << "here 2\n";
  // Only an object has named members; any other value has none to read.
  if (!thresholds.isObject()) return;

  struct Field {
    const char* key;
    const char* missing;
  };
  static constexpr Field kPrefixFields[] = {
      {"NMAlarmID", " NMAlarmID is missing"},
      {"ID", " ID is missing"},
      {"SignalNumber", " SignalNumber is missing"},
  };

  for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
    const std::string alarm_id = it.name();
    std::cout << "here " << alarm_id << '\n';
    const Json::Value& entry = *it;
    if (!entry.isObject()) continue;
    if (!entry["SignalName"].isNull()) alarm_names_[alarm_id] = entry["SignalName"].asString();
    std::string prefix;
    for (const Field& field : kPrefixFields) {
      if (!entry[field.key].isNull())
        prefix += entry[field.key].asString();
      else
        std::cout << this->DataId() << field.missing << '\n';
      prefix += ';';
    }
    std::cout << "mobile:" << alarm_id << ':' << prefix << " level:" << this->alarm_levels[alarm_id]
              << " value:" << this->alarm_thresholds[alarm_id] << '\n';
    alarm_descs_[alarm_id] = prefix;
  }
}

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::ReadLimitTables(const Json::Value& thresholds) {
  using Table = std::map<std::string, LimitRule> UniDataDevice::*;
  struct Limit {
    const char* value_key;
    const char* recover_key;
    const char* level_key;
    const char* suffix;
    Table table;
  };
  static constexpr Limit kLimits[] = {
      {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", &UniDataDevice::up_limits_},
      {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", &UniDataDevice::up2_limits_},
      {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", &UniDataDevice::low_limits_},
      {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", &UniDataDevice::low2_limits_},
  };

  // Rebuilt from scratch on every call, even when the settings hold none.
  for (const Limit& limit : kLimits) (this->*limit.table).clear();
  if (!thresholds.isObject()) return;

  for (const Json::Value& entry : thresholds) {
    if (!entry.isObject() || entry["ID"].isNull()) continue;
    const std::string id = entry["ID"].asString();
    if (id.empty() || entry["SignalName"].isNull()) continue;
    const std::string name = entry["SignalName"].asString();
    if (name.empty()) continue;
    for (const Limit& limit : kLimits)
      ryv::settings_detail::fill_limit_rule(entry, name, id, limit.value_key, limit.recover_key,
                                   limit.level_key, limit.suffix, this->*limit.table);
  }
}
