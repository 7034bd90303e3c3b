// Test device for the settings of the data device template: a transport that
// records what the device forwards to it, and a device on that transport
// whose settings steps can be run one by one.
#pragma once

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "host/pmbus_protocol.h"
#include "testing/neutral_record.h"
#include "unidata/uni_data_device.h"

namespace ryv::testing {

class ForwardingProbe : public PMBusProtocol {
 public:
  bool InitSetting(const Json::Value& settings) override {
    forwarded.push_back(&settings);
    return result;
  }

  std::vector<const Json::Value*> forwarded;  // each document handed on
  bool result = true;                         // what the transport answers
};

class SettingsDevice : public UniDataDevice<NeutralRecord, ForwardingProbe, 77> {
 public:
  explicit SettingsDevice(std::uint32_t id, std::string type = "ups") {
    data_id = id;
    device_type = std::move(type);
  }
  int process_payload() override { return 1; }

  using UniDataDevice::LoadRuleFile;
  using UniDataDevice::ReadThresholdSettings;
};

inline Json::Value parse_json(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors))
    throw std::invalid_argument("bad test JSON: " + errors + " in " + text);
  return value;
}

}  // namespace ryv::testing
