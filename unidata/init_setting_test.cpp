// InitSetting: data id into the record, operator mode, the order of the
// settings steps, what reaches the transport, and errors that end the call.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_stdout.h"
#include "testing/scratch_dir.h"
#include "unidata/settings_test_device.h"

namespace {

using ryv::testing::CapturedStdout;
using ryv::testing::parse_json;
using ryv::testing::ScratchWorkingDir;
using ryv::testing::SettingsDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The value fills the top byte too, so a write of fewer than four bytes would show up in the
// record check.
constexpr std::uint32_t kId = 0x0A0B0C0D;  // 168496141: four distinct bytes

// The search lines of a device with no rule file anywhere.
std::vector<std::string> not_found_lines(const std::string& word) {
  // The id in decimal, as the log lines and the rule-file names print it. It is written out by
  // hand, so it must change together with kId or the expected paths stop matching.
  const std::string id = "168496141";
  // The id is tried before the device type and .yaml before .ini, first in ./ini/ itself and then
  // in the mode's folder. With no file found, the parse line still comes, with nothing after its
  // colon.
  return {"test ini/yaml:./ini/" + id + ".yaml",
          "test ini/yaml:./ini/" + id + ".ini",
          "test ini/yaml:./ini/ups.yaml",
          "test ini/yaml:./ini/ups.ini",
          "test ini/yaml:./ini/" + word + "/" + id + ".yaml",
          "test ini/yaml:./ini/" + word + "/" + id + ".ini",
          "test ini/yaml:./ini/" + word + "/ups.yaml",
          "test ini/yaml:./ini/" + word + "/ups.ini",
          "data_id:" + id + " model:ups b ini not found",
          "parse ini/yaml filename:"};
}

void expect_record_id(const SettingsDevice& dev) {
  // The record starts with the id, least significant byte first: 0x0A0B0C0D must appear as 0D 0C
  // 0B 0A, so a swapped byte order cannot pass.
  const unsigned char* head = dev.record_bytes();
  EXPECT_THAT(std::vector<unsigned>(head, head + 4), ElementsAre(0x0D, 0x0C, 0x0B, 0x0A));
}

TEST(InitSetting, ModeComesFromTheTextFormOfBMode) {
  struct Case {
    const char* settings;
    int mode;
    const char* word;  // folder searched after ./ini/ itself
    bool logged;       // the "InitSetting" line is written
  };
  // The number at the start of the text form decides the mode: 3.7 gives 3, " 2 rooms" gives 2,
  // while "mobile" and true have no leading number and give 0. A null or absent "b_mode", or an
  // "appSetting" that is not an object, leaves the mode at 1 and logs nothing. Modes 0, 5 and -3
  // have no folder word of their own and search under "unicom". For "3/../../etc" the searched
  // folder is plain "mobile", so the rest of the text does not reach the path.
  const Case cases[] = {
      {R"({"appSetting": {"b_mode": 3}})", 3, "mobile", true},
      {R"({"appSetting": {"b_mode": "3"}})", 3, "mobile", true},
      {R"({"appSetting": {"b_mode": 3.7}})", 3, "mobile", true},
      {R"({"appSetting": {"b_mode": "mobile"}})", 0, "unicom", true},
      {R"({"appSetting": {"b_mode": 2}})", 2, "telecom", true},
      {R"({"appSetting": {"b_mode": " 2 rooms"}})", 2, "telecom", true},
      {R"({"appSetting": {"b_mode": "5"}})", 5, "unicom", true},
      {R"({"appSetting": {"b_mode": "3/../../etc"}})", 3, "mobile", true},
      {R"({"appSetting": {"b_mode": 1}})", 1, "unicom", true},
      {R"({"appSetting": {"b_mode": -3}})", -3, "unicom", true},
      {R"({"appSetting": {"b_mode": true}})", 0, "unicom", true},
      {R"({"appSetting": {"b_mode": null}})", 1, "unicom", false},
      {R"({"appSetting": {"mode": 3}})", 1, "unicom", false},
      {R"({"appSetting": [3]})", 1, "unicom", false},
      {R"({"appSetting": "b_mode"})", 1, "unicom", false},
      {R"({"b_mode": 3})", 1, "unicom", false},
      {R"(null)", 1, "unicom", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // A fresh working directory for each case keeps the search empty-handed. It has to exist
    // before InitSetting runs, because rule files are looked up by relative path.
    const ScratchWorkingDir dir;
    const CapturedStdout out;
    SettingsDevice dev(kId);
    const Json::Value settings = parse_json(c.settings);

    EXPECT_TRUE(dev.InitSetting(settings));

    EXPECT_EQ(dev.b_mode_, c.mode);
    expect_record_id(dev);
    std::vector<std::string> expected;
    if (c.logged) expected.push_back("InitSetting 168496141 b_mode_:" + std::to_string(c.mode));
    for (const std::string& line : not_found_lines(c.word)) expected.push_back(line);
    // The mode 3 threshold step writes this line even though none of these documents has a
    // "thresholdSetting", and it does so after the search.
    if (c.mode == 3) expected.push_back("here 1");
    EXPECT_THAT(out.lines(), ElementsAreArray(expected));
    // The addresses are compared, not the contents: the transport must receive the caller's own
    // document, exactly once. This is why settings is a named local that outlives the call.
    EXPECT_THAT(dev.forwarded, ElementsAre(&settings));
  }
}

TEST(InitSetting, ReturnsWhatTheTransportAnswers) {
  for (const bool answer : {true, false}) {
    const ScratchWorkingDir dir;
    const CapturedStdout out;
    SettingsDevice dev(kId);
    // The probe's answer is the only thing that differs between the two passes, so a fixed return
    // value in InitSetting would fail one of them.
    dev.result = answer;
    const Json::Value settings = parse_json(R"({"appSetting": {"b_mode": 5}})");
    EXPECT_EQ(dev.InitSetting(settings), answer);
    EXPECT_THAT(dev.forwarded, ElementsAre(&settings));
  }
}

// A whole mode 3 run: the rule file is found last of the eight, then the
// alarm descriptions are read, then the transport gets the document.
TEST(InitSetting, MobileRunWritesEveryStepInOrder) {
  const ScratchWorkingDir dir;
  dir.write("ini/mobile/ups.ini",
            "[AI]\nin_va=2A2430401,Input voltage\n[ALARM]\nin_va_hi=2A2430401,upper\n");
  const CapturedStdout out;
  SettingsDevice dev(12);
  // The level and the threshold come from the host's maps, not from the settings document. They
  // supply "level:2 value:250.5" at the end of the last expected line.
  dev.alarm_levels["2A2430401"] = 2;
  dev.alarm_thresholds["2A2430401"] = 250.5F;
  const Json::Value settings = parse_json(R"({
      "appSetting": {"b_mode": "3"},
      "thresholdSetting": {"2A2430401": {"SignalName": "Input overvoltage",
                                         "NMAlarmID": "0401", "ID": 1001, "SignalNumber": "1"}}})");

  EXPECT_TRUE(dev.InitSetting(settings));

  EXPECT_THAT(
      out.lines(),
      ElementsAre("InitSetting 12 b_mode_:3", "test ini/yaml:./ini/12.yaml",
                  "test ini/yaml:./ini/12.ini", "test ini/yaml:./ini/ups.yaml",
                  "test ini/yaml:./ini/ups.ini", "test ini/yaml:./ini/mobile/12.yaml",
                  "test ini/yaml:./ini/mobile/12.ini", "test ini/yaml:./ini/mobile/ups.yaml",
                  "test ini/yaml:./ini/mobile/ups.ini",
                  "parse ini/yaml filename:./ini/mobile/ups.ini", "AI 12", "here 1", "here 2",
                  "here 2A2430401", "mobile:2A2430401:0401;1001;1; level:2 value:250.5"));
  // Mode 3 keeps the rule text whole, with the comparison word after the comma. The "[AI]" section
  // of the same file is left unread.
  EXPECT_THAT(dev.alarm_rules_, ElementsAre(std::pair<const std::string, std::string>(
                                    "in_va_hi", "2A2430401,upper")));
  EXPECT_THAT(dev.ai_signals_, IsEmpty());
  EXPECT_EQ(dev.alarm_names_["2A2430401"], "Input overvoltage");
  // "NMAlarmID", "ID" and "SignalNumber" are joined in that order, each followed by a semicolon.
  // "0401" is a text in the document, so its leading zero survives, and the number 1001 is
  // rendered as text.
  EXPECT_EQ(dev.alarm_descs_["2A2430401"], "0401;1001;1;");
  EXPECT_THAT(dev.forwarded, ElementsAre(&settings));
}

// A "b_mode" without a text form ends the call after the data id is written:
// no search, the earlier mode and tables stay, the transport is not reached.
TEST(InitSetting, BModeWithoutTextFormPropagatesTheJsonError) {
  // Neither an array nor an object can be turned into a string, so the JSON library throws as the
  // mode is read.
  for (const char* bad :
       {R"({"appSetting": {"b_mode": [3]}})", R"({"appSetting": {"b_mode": {"mode": 3}}})"}) {
    SCOPED_TRACE(bad);
    const ScratchWorkingDir dir;
    SettingsDevice dev(1);
    {
      const CapturedStdout quiet;
      // A good mode 5 call first, so that there is a mode, a limit entry and a forwarded document
      // that the failing call could disturb.
      dev.InitSetting(parse_json(R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"m":
          {"ID": "A", "SignalName": "in_va", "UpValue": 1, "UpReconverValue": 0, "UpAlarmLevel": 1}}})"));
    }
    ASSERT_EQ(dev.up_limits_.size(), 1U);
    // The id changes between the calls, so the record check below can only pass if the failing
    // call wrote the new one.
    dev.data_id = kId;
    const CapturedStdout out;

    EXPECT_THROW(dev.InitSetting(parse_json(bad)), Json::LogicError);

    expect_record_id(dev);
    EXPECT_EQ(dev.b_mode_, 5);
    EXPECT_EQ(dev.up_limits_.size(), 1U);
    EXPECT_EQ(out.text(), "");
    // Only the count may be checked here: the stored pointer refers to the temporary document of
    // the first call, which no longer exists.
    EXPECT_EQ(dev.forwarded.size(), 1U);
  }
}

}  // namespace
