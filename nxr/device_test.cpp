// The NXR device object: virtual-table order, construction, cache restore and
// round completion, observed through the host calls it makes.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "line/le_bytes.h"
#include "nxr/nxr.h"
#include "testing/captured_stdout.h"
#include "testing/recording_services.h"

namespace {

using ryv::testing::CapturedStdout;
using ryv::testing::RecordingServices;
using ::testing::ElementsAre;

// Itanium C++ ABI: a pointer to a virtual member function holds 1 plus the
// byte offset of its slot in the virtual table.
template <class F>
long slot_of(F member) {
  static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t raw[2];
  std::memcpy(raw, &member, sizeof raw);
  if ((raw[0] & 1U) == 0) return -1;  // not virtual
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

TEST(NxrVirtualTable, EveryOperationSitsInTheHostsSlot) {
  struct Row {
    const char* name;
    long slot;
    long expected;
  };
  // Slots 8 and 9 are the two destructors, which have no member pointer;
  // UseControllerDb at 7 and Reset at 10 pin them between.
  // InitSetting and GenJsonData are the NXR's own overrides (the choice of
  // signal values); they sit in the template's slots all the same.
  const Row rows[] = {
      {"Get_Value", slot_of(&NXR::Get_Value), 0},
      {"LoadFromCache(string)",
       slot_of(static_cast<bool (NXR::*)(const std::string&)>(&NXR::LoadFromCache)), 1},
      {"LoadFromCache(bytes)",
       slot_of(static_cast<bool (NXR::*)(const unsigned char*, int)>(&NXR::LoadFromCache)), 2},
      {"DataId", slot_of(&NXR::DataId), 3},
      {"DeviceType", slot_of(&NXR::DeviceType), 4},
      {"DeviceIoControl", slot_of(&NXR::DeviceIoControl), 5},
      {"RoundDone", slot_of(&NXR::RoundDone), 6},
      {"UseControllerDb", slot_of(&NXR::UseControllerDb), 7},
      {"Reset", slot_of(&NXR::Reset), 10},
      {"InitV", slot_of(&NXR::InitV), 11},
      {"Init", slot_of(&NXR::Init), 12},
      {"InitSetting", slot_of(&NXR::InitSetting), 13},
      {"IsSupportDevice", slot_of(&NXR::IsSupportDevice), 14},
      {"GetChildVDevice", slot_of(&NXR::GetChildVDevice), 15},
      {"GetAllChildVDevices", slot_of(&NXR::GetAllChildVDevices), 16},
      {"SendSP", slot_of(&NXR::SendSP), 17},
      {"SendDelayData", slot_of(&NXR::SendDelayData), 18},
      {"SendDoData", slot_of(&NXR::SendDoData), 19},
      {"ReadDi", slot_of(&NXR::ReadDi), 20},
      {"ReadAi", slot_of(&NXR::ReadAi), 21},
      {"Get_SP_Value", slot_of(&NXR::Get_SP_Value), 22},
      {"RefreshStatus", slot_of(&NXR::RefreshStatus), 23},
      {"process", slot_of(&NXR::process), 24},
      {"IsProcessing", slot_of(&NXR::IsProcessing), 25},
      {"IsStalled", slot_of(&NXR::IsStalled), 26},
      {"SendData", slot_of(&NXR::SendData), 27},
      {"SendParityData", slot_of(&NXR::SendParityData), 28},
      {"OpenPort", slot_of(&NXR::OpenPort), 29},
      {"ClosePort", slot_of(&NXR::ClosePort), 30},
      {"process_payload", slot_of(&NXR::process_payload), 31},
      {"process_error", slot_of(&NXR::process_error), 32},
      {"RunCheckThreshold", slot_of(&NXR::RunCheckThreshold), 33},
      {"GenJsonData", slot_of(&NXR::GenJsonData), 34},
  };
  for (const Row& row : rows) EXPECT_EQ(row.slot, row.expected) << row.name;
}

TEST(NxrDevice, ConstructedStateHasTheDefaults) {
  NXR dev;
  const std::vector<unsigned char> zeros(sizeof(NXR_Data_t), 0);
  EXPECT_EQ(0, std::memcmp(dev.record_bytes(), zeros.data(), zeros.size()));
  EXPECT_EQ(dev.b_mode_, 1);
  EXPECT_TRUE(dev.alarm_descs_.empty() && dev.alarm_names_.empty() && dev.alarm_rules_.empty());
  EXPECT_TRUE(dev.up_limits_.empty() && dev.up2_limits_.empty() && dev.low_limits_.empty() &&
              dev.low2_limits_.empty() && dev.ai_signals_.empty());
  EXPECT_TRUE(dev.json_data_.isNull());
  EXPECT_EQ(dev.DeviceType(), "nxr");
  EXPECT_EQ(dev.baud_rate, 9600);
  EXPECT_EQ(dev.transport_option, 16);
  EXPECT_EQ(dev.device_option, 1);
  EXPECT_EQ(dev.block_index_, 0);
  EXPECT_FALSE(dev.data_ready);
  EXPECT_EQ(dev.GetChildVDevice(3), nullptr);
  EXPECT_TRUE(dev.GetAllChildVDevices().empty());
}

// A record whose every byte differs from its neighbour's, zeros included.
std::vector<unsigned char> patterned_record() {
  std::vector<unsigned char> bytes(sizeof(NXR_Data_t));
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
  return bytes;
}

class NxrRoundTest : public ::testing::Test {
 protected:
  void SetUp() override { dev.set_services(&host); }
  RecordingServices host;
  NXR dev;
};

TEST_F(NxrRoundTest, CacheOfTheWrongLengthIsRefusedAndNothingIsCalled) {
  const auto bytes = patterned_record();
  for (int len : {0, 1, 1640, 1642, -1}) {
    EXPECT_FALSE(dev.LoadFromCache(bytes.data(), len)) << len;
    EXPECT_FALSE(dev.LoadFromCache(std::string(static_cast<std::size_t>(len < 0 ? 0 : len), 'x')))
        << len;
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(dev.data_ready);
  const std::vector<unsigned char> zeros(sizeof(NXR_Data_t), 0);
  EXPECT_EQ(0, std::memcmp(dev.record_bytes(), zeros.data(), zeros.size()));
}

// Checks one completed round: the record is `given` except for the round
// stamp, which carries get_ttime(round_time); published and saved agree.
void expect_round_with(const NXR& dev, const RecordingServices& host,
                       const std::vector<unsigned char>& given) {
  std::vector<unsigned char> expected = given;
  ryv::put_le(expected.data() + 1634, static_cast<std::uint64_t>(get_ttime(dev.round_time)), 7);
  EXPECT_EQ(std::vector<unsigned char>(dev.record_bytes(), dev.record_bytes() + 1641), expected);
  const auto published = host.of("publish");
  const auto saved = host.of("save_history");
  ASSERT_EQ(published.size(), 1U);
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(published[0].level, 5124);
  EXPECT_FALSE(published[0].condition);
  EXPECT_EQ(published[0].bytes, expected);
  EXPECT_EQ(saved[0].bytes, expected);
}

TEST_F(NxrRoundTest, CacheRestoreCompletesARoundInTheHostsOrder) {
  const auto bytes = patterned_record();
  const auto before = boost::posix_time::second_clock::local_time();
  const CapturedStdout captured;
  ASSERT_TRUE(dev.LoadFromCache(bytes.data(), static_cast<int>(bytes.size())));
  const std::string out = captured.text();
  const auto after = boost::posix_time::second_clock::local_time();

  EXPECT_TRUE(dev.data_ready);
  EXPECT_GE(dev.round_time, before);
  EXPECT_LE(dev.round_time, after);
  expect_round_with(dev, host, bytes);
  EXPECT_THAT(out, ::testing::HasSubstr("rvSize is 0\n"));

  // The built-in rules report between the host's Reset and the batch check.
  std::vector<std::string> frame;
  for (const std::string& op : host.ops())
    if (op != "check_threshold_bool") frame.push_back(op);
  EXPECT_THAT(frame, ElementsAre("publish", "reset", "batch_check", "save_history"));
  const auto ops = host.ops();
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i] == "check_threshold_bool") {
      EXPECT_GT(i, 1U);
      EXPECT_LT(i, ops.size() - 2);
    }
  EXPECT_EQ(dev.rule_seq, host.of("check_threshold_bool").empty() ? 1 : 2);
}

TEST_F(NxrRoundTest, StringCacheWithZeroBytesActsAsTheByteForm) {
  std::string bytes(1641, '\0');
  bytes[5] = 'A';
  bytes[1640] = '\x7f';
  {
    const CapturedStdout quiet;
    ASSERT_TRUE(dev.LoadFromCache(bytes));
  }
  expect_round_with(dev, host, std::vector<unsigned char>(bytes.begin(), bytes.end()));
}

// A data device of the tests' own: its built-in rules report one rule,
// "builtin", and may set alarm_flag; it extends the round completion by
// counting it.
class ProbeDevice : public UniDataDevice<NXR_Data_t, PMBusProtocol, 77> {
 public:
  int process_payload() override { return 1; }
  void RunCheckThreshold() override {
    CheckThresholdBool(1, "builtin", "B1", "", "", false, 1);
    alarm_flag = set_flag_in_rules;
  }
  void RoundDone() override {
    ++round_done_calls;
    UniDataDevice::RoundDone();
  }
  bool set_flag_in_rules = false;
  int round_done_calls = 0;
};

TEST(RoundCompletion, AlarmFlagIsTheRoundsFlagOrTheBatchResult) {
  struct Case {
    bool set_in_round, batch, expected;
  };
  for (const Case c : {Case{false, false, false}, Case{false, true, true}, Case{true, false, true},
                       Case{true, true, true}}) {
    RecordingServices host;
    host.batch_result = c.batch;
    ProbeDevice dev;
    dev.set_services(&host);
    dev.alarm_flag = true;  // a previous round's flag never survives
    dev.set_flag_in_rules = c.set_in_round;
    dev.rule_values.resize(3);
    const CapturedStdout captured;
    dev.RoundDone();
    const std::string out = captured.text();
    EXPECT_EQ(dev.alarm_flag, c.expected) << c.set_in_round << c.batch;
    EXPECT_EQ(out, "rvSize is 3\n");
    EXPECT_EQ(host.of("batch_check").at(0).rule_values, 3U);
    EXPECT_TRUE(dev.rule_values.empty());
    EXPECT_EQ(host.of("publish").at(0).level, 77);
  }
}

// Host services that mark the batch check in the device's output, so the
// output shows what the device wrote before it.
struct BatchMarkingServices : RecordingServices {
  bool batch_check(RyvVDevice& dev, const std::vector<rule_value>& values) override {
    std::cout << "(batch check)\n";
    return RecordingServices::batch_check(dev, values);
  }
};

TEST(RoundCompletion, StepsRunInTheHostsOrder) {
  BatchMarkingServices host;
  ProbeDevice dev;
  dev.set_services(&host);
  dev.b_mode_ = 5;  // one configured limit rule, "v"
  dev.json_data_["v"] = 2;
  dev.up_limits_ = {{"v", {"C001", 1, 0, false, 1}}};
  dev.rule_values.resize(2);
  const CapturedStdout captured;
  dev.RoundDone();
  const std::string out = captured.text();

  std::vector<std::string> steps;
  for (const auto& c : host.calls) steps.push_back(c.op == "check_threshold_bool" ? c.key : c.op);
  EXPECT_THAT(steps,
              ElementsAre("publish", "reset", "builtin", "v", "batch_check", "save_history"));
  EXPECT_EQ(out, "rvSize is 2\n(batch check)\n");
}

// A device that extends the round completion gets it from a cache restore too.
TEST(RoundCompletion, CacheRestoreCompletesTheRoundOfTheDeviceItIs) {
  RecordingServices host;
  ProbeDevice dev;
  dev.set_services(&host);
  const auto bytes = patterned_record();
  {
    const CapturedStdout quiet;
    ASSERT_TRUE(dev.LoadFromCache(bytes.data(), static_cast<int>(bytes.size())));
  }
  EXPECT_EQ(dev.round_done_calls, 1);
  EXPECT_EQ(host.of("save_history").size(), 1U);
}

TEST(RoundCompletion, StampHoldsTheLowSevenBytesOfTheTimeValue) {
  NXR_Data_t record{};
  ryv::put_le(record.round_stamp, 0x0807060504030201ULL, sizeof record.round_stamp);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
  EXPECT_THAT(std::vector<unsigned char>(bytes + 1634, bytes + 1641),
              ElementsAre(1, 2, 3, 4, 5, 6, 7));
}

}  // namespace
