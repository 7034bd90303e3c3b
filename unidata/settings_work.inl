// Settings work: data id, operator mode, the rule file under ./ini/, the
// threshold overrides of "thresholdSetting", and the transport's settings.
//
// Rule files. A device's rule file is the first of eight candidates that
// exists, named after its data id or its device type, first in ./ini/ itself
// and then in the folder of its operator word (left column first, top to
// bottom):
//
//   ./ini/<data id>.yaml               ./ini/<word>/<data id>.yaml
//   ./ini/<data id>.ini                ./ini/<word>/<data id>.ini
//   ./ini/<device type>.yaml           ./ini/<word>/<device type>.yaml
//   ./ini/<device type>.ini            ./ini/<word>/<device type>.ini
//
// Names are built only from the decimal data id, the device's own type and
// the fixed operator word; nothing of the settings document reaches a path.
// A .yaml file is taken but has no reader, so it ends the search with no
// rules loaded. An .ini file is read in modes 1 and 3 only and holds the
// sections below; an empty section counts as missing, as the reader drops it:
//
//   [AI]     signal=alarm id,name              (mode 1)
//   [ALARM]  signal_suffix=alarm id,comparison  (mode 3; mode 1 keeps the id)
//
// Threshold overrides. Mode 3: members named by alarm id give the alarm's
// name and the prefix of its alarm text ("NMAlarmID;ID;SignalNumber;"):
//   {"2A2430401": {"SignalName": ..., "NMAlarmID": ..., "ID": ..., "SignalNumber": ...}}
// Mode 5: members (names unused) give per-signal limits, each limit complete
// only with its value, recover value and level:
//   {"any": {"ID": ..., "SignalName": ..., "UpValue": ..., "UpReconverValue": ...,
//            "UpAlarmLevel": ..., "Up2...", "Low...", "Low2..."}}
// Values are read through their text form and converted with atof / atoi, so
// numbers and numeric texts are alike and other texts give 0. A value that
// has no text form (an array or object) raises the JSON library's error.
//
// The lines written to standard output are part of the device's interface,
// word for word; each says so where it is written.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "unidata/rule_text.h"

// Nothing is caught: an error of the JSON library or of the rule file ends
// the call before the later steps, and what was loaded until then stays.
template <class Data, class Protocol, int N>
bool UniDataDevice<Data, Protocol, N>::InitSetting(const Json::Value& settings) {
  ryv::put_le(data_.record_data_id, this->DataId(), sizeof data_.record_data_id);

  const Json::Value& app = settings["appSetting"];
  if (app.isObject() && !app["b_mode"].isNull()) {
    // Read through the text form, so 3, "3" and 3.7 all select mode 3.
    b_mode_ = std::atoi(app["b_mode"].asString().c_str());
    const auto stamped_id =
        static_cast<std::uint32_t>(ryv::get_le(data_.record_data_id, sizeof data_.record_data_id));
    // Part of the interface, verbatim: not a leftover of debugging.
    std::cout << "InitSetting " << stamped_id << " b_mode_:" << b_mode_ << '\n';
  }

  LoadRuleFile(ryv::unidata::operator_word(b_mode_));
  if (b_mode_ == 3 || b_mode_ == 5) ReadThresholdSettings(settings);
  return Protocol::InitSetting(settings);
}

// ---- the rule file ------------------------------------------------------------

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::LoadRuleFile(const std::string& operator_word) {
  struct Candidate {
    bool in_word_folder;
    bool by_data_id;  // otherwise by device type
    const char* extension;
  };
  static constexpr Candidate kCandidates[] = {
      {false, true, ".yaml"}, {false, true, ".ini"}, {false, false, ".yaml"},
      {false, false, ".ini"}, {true, true, ".yaml"}, {true, true, ".ini"},
      {true, false, ".yaml"}, {true, false, ".ini"},
  };

  const std::string id_text = std::to_string(this->DataId());
  std::string file_name;
  for (const Candidate& candidate : kCandidates) {
    std::string name = "./ini/";
    if (candidate.in_word_folder) name += operator_word + "/";
    name += candidate.by_data_id ? id_text : this->DeviceType();
    name += candidate.extension;
    // Part of the interface, verbatim: one line per candidate tried.
    std::cout << "test ini/yaml:" << name << '\n';
    if (::access(name.c_str(), F_OK) == 0) {
      file_name = std::move(name);
      break;
    }
  }
  // Part of the interface, verbatim, as are the lines to the end.
  if (file_name.empty())
    std::cout << "data_id:" << this->DataId() << " model:" << this->DeviceType()
              << " b ini not found\n";
  std::cout << "parse ini/yaml filename:" << file_name << '\n';
  if (file_name.empty()) return;

  // Only modes 1 and 3 have sections to read; the others do not open the
  // file, so a file they do not use cannot fail their settings.
  const bool reads_sections = b_mode_ == 1 || b_mode_ == 3;
  if (reads_sections && !file_name.ends_with(".yaml")) {
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(file_name, tree);
    // Entries go straight into the tables, so a later missing section leaves
    // the earlier ones loaded.
    if (b_mode_ == 1) {
      for (const auto& [key, entry] : tree.get_child("AI"))
        ai_signals_[key] = ryv::unidata::split_at_first(entry.data(), ',');
      for (const auto& [key, entry] : tree.get_child("ALARM"))
        alarm_rules_[key] = ryv::unidata::split_at_first(entry.data(), ',').first;
    } else {
      for (const auto& [key, entry] : tree.get_child("ALARM")) alarm_rules_[key] = entry.data();
    }
  }

  std::cout << "AI " << this->DataId() << '\n';
  for (const auto& [signal, rule] : ai_signals_)
    std::cout << "first:" << signal << " second:" << rule.first << " name:" << rule.second << '\n';
}

// ---- threshold overrides ------------------------------------------------------

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::ReadThresholdSettings(const Json::Value& settings) {
  if (b_mode_ == 3) ReadAlarmDescriptions(settings["thresholdSetting"]);
  if (b_mode_ == 5) ReadLimitTables(settings["thresholdSetting"]);
}

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::ReadAlarmDescriptions(const Json::Value& thresholds) {
  // Part of the interface, verbatim, as is every line this step writes.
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
  struct Limit {
    ryv::unidata::LimitRow row;
    std::map<std::string, LimitRule> UniDataDevice::*table;
  };
  static constexpr Limit kLimits[] = {
      {ryv::unidata::kLimitRows[0], &UniDataDevice::up_limits_},
      {ryv::unidata::kLimitRows[1], &UniDataDevice::up2_limits_},
      {ryv::unidata::kLimitRows[2], &UniDataDevice::low_limits_},
      {ryv::unidata::kLimitRows[3], &UniDataDevice::low2_limits_},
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
    // A later member of the same signal replaces only the limits it completes.
    for (const Limit& limit : kLimits)
      if (auto rule = ryv::unidata::read_limit_rule(entry, id, limit.row))
        (this->*limit.table)[name] = std::move(*rule);
  }
}
