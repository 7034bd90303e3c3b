// Device settings: data id, operator mode, rule sources, transport.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

namespace ryv::settings_detail {

// The word that names an operator mode's rule-file folder under ./ini/.
// Modes without a row of their own search under "unicom".
inline const char* operator_word(int mode) {
  struct Row {
    int mode;
    const char* word;
  };
  static constexpr Row kWords[] = {{1, "unicom"}, {2, "telecom"}, {3, "mobile"}};
  for (const Row& row : kWords)
    if (row.mode == mode) return row.word;
  return "unicom";
}

}  // namespace ryv::settings_detail

// Nothing is caught: an error of the JSON library or of the rule file ends
// the call before the later steps, and what was loaded until then stays.
template <class Data, class Protocol, int N>
bool UniDataDevice<Data, Protocol, N>::InitSetting(const Json::Value& settings) {
  ryv::put_le(data_.record_data_id, this->DataId(), sizeof data_.record_data_id);

  const Json::Value& app = settings["appSetting"];
  if (app.isObject() && !app["b_mode"].isNull()) {
    // Read through the text form, so 3, "3" and 3.7 all select mode 3.
    b_mode_ = std::atoi(app["b_mode"].asString().c_str());
    const auto stamped_id = static_cast<std::uint32_t>(
        ryv::get_le(data_.record_data_id, sizeof data_.record_data_id));
    std::cout << "InitSetting " << stamped_id << " b_mode_:" << b_mode_ << '\n';
  }

  LoadRuleFile(ryv::settings_detail::operator_word(b_mode_));
  if (b_mode_ == 3 || b_mode_ == 5) ReadThresholdSettings(settings);
  return Protocol::InitSetting(settings);
}
