// The generic data device: one raw record, an operator mode and its rules.
//
// unidata/ owns what every record-keeping device shares, whatever it talks
// to: construction and cache restore (this file); the round work
// (round_work.inl): round completion, the configurable evaluation chosen by
// the operator mode and its analog checks; the settings work
// (settings_work.inl): operator mode, rule files and threshold overrides.
// The plain functions both use are compiled once, in the library `unidata`
// (rule_text.h).
//
// Data is a packed record whose first field is `record_data_id[4]` and whose
// last is `round_stamp[7]`; Protocol is the transport base; N is the publish
// id passed with the record to the host.
//
// Threads: the host thread that drives the device. check_mutex_ is held only
// while the configurable evaluation walks the rule tables.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "host/pmbus_protocol.h"
#include "line/le_bytes.h"
#include "unidata/rule_text.h"

template <class Data, class Protocol, int N>
class UniDataDevice : public Protocol {
 public:
  static_assert(offsetof(Data, record_data_id) == 0);
  static_assert(offsetof(Data, round_stamp) + sizeof(Data::round_stamp) == sizeof(Data));

  UniDataDevice() : b_mode_(1), json_data_(Json::nullValue) {
    std::memset(static_cast<void*>(&data_), 0, sizeof(Data));
  }
  ~UniDataDevice() override = default;

  using Protocol::LoadFromCache;
  // Restores a cached record of exactly sizeof(Data) bytes and completes a
  // round with it. Any other length is refused and changes nothing.
  bool LoadFromCache(const unsigned char* bytes, int len) override {
    if (len != static_cast<int>(sizeof(Data))) return false;
    std::memcpy(static_cast<void*>(&data_), bytes, sizeof(Data));
    this->data_ready = true;
    RoundDone();
    return true;
  }

  void RoundDone() override;
  bool InitSetting(const Json::Value& settings) override;

  // Hooks of a concrete device: its built-in status rules, and the update of
  // json_data_ from the record before the configurable evaluation.
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  void CheckSignalThresholdMap(std::map<std::string, LimitRule>& rules, bool upper);
  bool CheckAOReport(const std::string& settings_key, const std::string& signal_key, float value);

  const unsigned char* record_bytes() const {
    return reinterpret_cast<const unsigned char*>(&data_);
  }
  unsigned char* record_bytes() { return reinterpret_cast<unsigned char*>(&data_); }

  Data data_;
  int b_mode_;
  std::map<std::string, std::string> alarm_descs_;
  std::map<std::string, std::string> alarm_names_;
  std::map<std::string, std::string> alarm_rules_;
  std::map<std::string, LimitRule> up_limits_;
  std::map<std::string, LimitRule> up2_limits_;
  std::map<std::string, LimitRule> low_limits_;
  std::map<std::string, LimitRule> low2_limits_;
  std::mutex check_mutex_;
  Json::Value json_data_;
  std::map<std::string, std::pair<std::string, std::string>> ai_signals_;
  // Signal names, "_" included, that a mode-3 rule key names whole (see
  // rule_signal_name); empty, a key names the part before its first "_".
  std::vector<std::string> rule_signal_names_;

 protected:
  // Round completion, step by step: the evaluation of the operator mode.
  void EvaluateConfiguredRules();
  void EvaluateUnicomRules();
  void EvaluateMobileRules();
  void EvaluateLimitTables();

  // Settings, step by step: the rule file of the operator word (searched in
  // every mode, read in modes 1 and 3), then "thresholdSetting" of the
  // settings document in modes 3 and 5.
  void LoadRuleFile(const std::string& operator_word);
  void ReadThresholdSettings(const Json::Value& settings);
  void ReadAlarmDescriptions(const Json::Value& thresholds);
  void ReadLimitTables(const Json::Value& thresholds);
};

// The member definitions, visible to every device that instantiates the
// template.
#include "unidata/round_work.inl"
#include "unidata/settings_work.inl"
