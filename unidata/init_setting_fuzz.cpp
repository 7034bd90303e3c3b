// Fuzz target: InitSetting with arbitrary settings documents and arbitrary
// rule-file contents in a temporary ./ini/, then one round evaluated with
// the rules loaded.
//
// Only the documented library errors may escape InitSetting: the JSON
// library's (Json::Exception) and the INI reader's
// (boost::property_tree::ptree_error), with everything derived from them.
// Anything else, from InitSetting or from the round, is a crash. After the
// call, the record's head holds the data id, and only the tables of the
// operator mode that was selected hold entries.
//
// Input: one selector byte, the settings document's text, a NUL byte, the
// rule file's content, a NUL byte, then the signal values of the round
// (doubles, 8 bytes each, least significant first).
//   selector % 8: where the rule file goes (the table kPlaces)
//   selector & 8: InitSetting runs twice with the same document
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>
#include <json/json.h>

#include "fuzz/fuzz_input.h"
#include "host/pmbus_protocol.h"
#include "line/le_bytes.h"
#include "testing/neutral_record.h"
#include "testing/scratch_dir.h"
#include "unidata/uni_data_device.h"

namespace {

constexpr std::uint32_t kDataId = 7;

struct Place {
  const char* path;  // under the scratch directory
  bool as_folder;    // a folder where a file is looked for: found, not readable
};
constexpr Place kPlaces[] = {
    {"ini/nxr.ini", false},        {"ini/unicom/nxr.ini", false},
    {"ini/mobile/nxr.ini", false}, {"ini/telecom/nxr.ini", false},
    {"ini/7.ini", false},          {"ini/nxr.yaml", false},
    {"ini/nxr.ini", true},         {nullptr, false},
};
static_assert(std::size(kPlaces) == 8);

// A data device on the real transport whose signals carry the values the
// input gives, for every signal name its rules mention.
class FuzzDevice : public UniDataDevice<ryv::testing::NeutralRecord, PMBusProtocol, 5124> {
 public:
  FuzzDevice() {
    data_id = kDataId;
    device_type = "nxr";
  }
  int process_payload() override { return 1; }

  void GenJsonData() override {
    std::set<std::string> names;
    for (const auto& [name, rule] : ai_signals_) names.insert(name);
    for (const auto& [key, rule] : alarm_rules_) names.insert(key.substr(0, key.find('_')));
    for (const auto* table : {&up_limits_, &up2_limits_, &low_limits_, &low2_limits_})
      for (const auto& [name, rule] : *table) names.insert(name);
    for (const std::string& name : names) json_data_[name] = next_value();
  }

  double next_value() {
    if (values.empty()) return 0;
    return values[next_++ % values.size()];
  }

  std::vector<double> values;

 private:
  std::size_t next_ = 0;
};

void place_rule_file(const Place& place, const std::string& content) {
  std::filesystem::remove_all("ini");
  std::filesystem::create_directories("ini");
  if (place.path == nullptr) return;
  const std::filesystem::path path = place.path;
  std::filesystem::create_directories(path.parent_path());
  if (place.as_folder) {
    std::filesystem::create_directories(path);
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool parse(const std::string& text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  try {
    return Json::parseFromStream(builder, in, &out, &errors);
  } catch (const Json::Exception&) {
    return false;  // nested past the reader's depth limit: not a document the host could pass
  }
}

// Only the selected operator mode's tables may hold entries.
void check_tables(const FuzzDevice& dev) {
  FUZZ_REQUIRE(ryv::get_le(dev.record_bytes(), 4) == kDataId);
  const int mode = dev.b_mode_;
  if (mode != 1) FUZZ_REQUIRE(dev.ai_signals_.empty());
  if (mode != 1 && mode != 3) FUZZ_REQUIRE(dev.alarm_rules_.empty());
  if (mode != 3) FUZZ_REQUIRE(dev.alarm_names_.empty() && dev.alarm_descs_.empty());
  const std::pair<const std::map<std::string, LimitRule>*, const char*> tables[] = {
      {&dev.up_limits_, "001"},
      {&dev.up2_limits_, "002"},
      {&dev.low_limits_, "003"},
      {&dev.low2_limits_, "004"}};
  for (const auto& [table, suffix] : tables) {
    if (mode != 5) FUZZ_REQUIRE(table->empty());
    for (const auto& [name, rule] : *table) {
      FUZZ_REQUIRE(!name.empty());
      FUZZ_REQUIRE(std::get<0>(rule).ends_with(suffix));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ryv::fuzz::silence_diagnostics();
  // Rule files are placed and read by relative path; the folder goes at exit.
  static const ryv::testing::ScratchWorkingDir scratch("ryv-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ryv::fuzz::Input input(data, size);
  const std::uint8_t selector = input.byte();
  const std::string settings_text = input.text_until('\0');
  const std::string rule_file = input.text_until('\0');
  Json::Value settings;
  if (!parse(settings_text, settings)) return -1;

  FuzzDevice dev;
  while (input.remaining() >= 8) {
    const auto bits = ryv::get_le(input.bytes(8).data(), 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    dev.values.push_back(value);
  }
  place_rule_file(kPlaces[selector % 8], rule_file);

  const int calls = (selector & 8) != 0 ? 2 : 1;
  for (int k = 0; k < calls; ++k) {
    try {
      dev.InitSetting(settings);
    } catch (const Json::Exception&) {
    } catch (const boost::property_tree::ptree_error&) {
    }
    check_tables(dev);
  }

  // The loaded rules, evaluated once, with levels for every alarm id they name.
  for (const auto& [key, rule] : dev.alarm_rules_) {
    const std::string alarm_id = rule.substr(0, rule.find(','));
    dev.alarm_levels[alarm_id] = 1;
    dev.alarm_thresholds[alarm_id] = static_cast<float>(std::fmod(dev.next_value(), 1e6));
  }
  dev.RoundDone();
  return 0;
}
