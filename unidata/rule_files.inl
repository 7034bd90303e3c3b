// Rule files under ./ini/: search and loading.
//
// A device's rule file is the first of eight candidates that exists, named
// after its data id or its device type, first in ./ini/ itself and then in
// the folder of its operator word (left column first, top to bottom):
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
#pragma once

#include <unistd.h>

#include <iostream>
#include <string>
#include <utility>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace ryv::settings_detail {

// The parts of `text` before and after its first `sep`; with no `sep`, both
// parts are the whole text.
inline std::pair<std::string, std::string> split_at_first(const std::string& text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string::npos) return {text, text};
  return {text.substr(0, at), text.substr(at + 1)};
}

}  // namespace ryv::settings_detail

template <class Data, class Protocol, int N>
void UniDataDevice<Data, Protocol, N>::LoadRuleFile(const std::string& operator_word) {
  struct Candidate {
    bool in_word_folder;
    bool by_data_id;  // otherwise by device type
    const char* extension;
  };
  static constexpr Candidate kCandidates[] = {
      {false, true, ".yaml"},  {false, true, ".ini"},  {false, false, ".yaml"},
      {false, false, ".ini"},  {true, true, ".yaml"},  {true, true, ".ini"},
      {true, false, ".yaml"},  {true, false, ".ini"},
  };

  const std::string id_text = std::to_string(this->DataId());
  std::string file_name;
  for (const Candidate& candidate : kCandidates) {
    std::string name = "./ini/";
    if (candidate.in_word_folder) name += operator_word + "/";
    name += candidate.by_data_id ? id_text : this->DeviceType();
    name += candidate.extension;
    std::cout << "test ini/yaml:" << name << '\n';
    if (::access(name.c_str(), F_OK) == 0) {
      file_name = std::move(name);
      break;
    }
  }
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
        ai_signals_[key] = ryv::settings_detail::split_at_first(entry.data(), ',');
      for (const auto& [key, entry] : tree.get_child("ALARM"))
        alarm_rules_[key] = ryv::settings_detail::split_at_first(entry.data(), ',').first;
    } else {
      for (const auto& [key, entry] : tree.get_child("ALARM")) alarm_rules_[key] = entry.data();
    }
  }

  std::cout << "AI " << this->DataId() << '\n';
  for (const auto& [signal, rule] : ai_signals_)
    std::cout << "first:" << signal << " second:" << rule.first << " name:" << rule.second << '\n';
}
