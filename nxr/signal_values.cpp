// The operator's choice to evaluate configured rules on the UPS's signals.
//
// Off (the default, "signal_values" absent or false), the configurable
// evaluation of every operator mode sees no signal values: mode 1 and mode 5
// rules never fire, and mode 3 rules compare a JSON null. On, GenJsonData
// puts the eleven signals of the completed round into json_data_ under their
// query names, as JSON reals holding exactly the floats Get_Value answers
// (a real, not an integer: mode 3 compares by the JSON library's ordering,
// which puts an integer before every real). A signal the query would refuse
// is removed, never left at an older round's value. Every name holds a "_",
// so mode-3 rule keys name them whole while the choice is on ("out_ia_high"
// is a rule on out_ia; the template alone would read "out").
//
// The switch is read like the transport's own settings: a value other than
// true or false is reported on standard error and the settings are refused
// with the switch as it was; the device's other settings are applied first,
// as they are without the switch, so their output lines stay as they are.
#include <cstdint>
#include <iostream>
#include <string>

#include <json/json.h>

#include "line/le_bytes.h"
#include "nxr/nxr.h"
#include "nxr/nxr_tables.h"

namespace {

constexpr char kSwitch[] = "signal_values";

}  // namespace

bool NXR::InitSetting(const Json::Value& settings) {
  const bool accepted = UniDataDevice::InitSetting(settings);

  const Json::Value& app = settings["appSetting"];
  const Json::Value* chosen =
      app.isObject() ? app.find(kSwitch, kSwitch + sizeof kSwitch - 1) : nullptr;
  if (chosen != nullptr && !chosen->isNull() && !chosen->isBool()) {
    Json::StreamWriterBuilder compact;
    compact["indentation"] = "";
    std::cerr << "device " << DataId() << ": setting \"appSetting." << kSwitch
              << "\" must be true or false, not " << Json::writeString(compact, *chosen) << '\n';
    return false;
  }
  const bool on = chosen != nullptr && chosen->asBool();
  // Switched off again: the evaluation goes back to seeing no signals.
  if (signal_values_ && !on)
    for (const ryv::SignalField& s : kNxrSignals) json_data_.removeMember(std::string(s.name));
  // Every signal name holds a "_", so a mode-3 rule key names it whole
  // ("out_ia_high" is a rule on out_ia), not up to its first "_".
  rule_signal_names_.clear();
  if (on)
    for (const ryv::SignalField& s : kNxrSignals) rule_signal_names_.emplace_back(s.name);
  signal_values_ = on;
  return accepted;
}

void NXR::GenJsonData() {
  if (!signal_values_) return;
  const bool refused = SignalRefusal() != nullptr;
  for (const ryv::SignalField& s : kNxrSignals) {
    const std::string name(s.name);
    if (refused)
      json_data_.removeMember(name);
    else
      json_data_[name] = static_cast<double>(ryv::get_le_float(record_bytes() + s.offset));
  }
}
