// The configured rules on the UPS's signals, end to end: the real program and
// the real plug-in on the host's built-in simulator, with the operator's
// choice of signal values on, in operator modes 1, 3 and 5; the notice for
// a unit whose settings select none. What the host stores and traces is
// checked against the scenario's values; a rule text that would forge
// lines or command a terminal is shown as escapes; the demo's site
// configuration of mode 5 is run as it is shipped.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using ryv::testing::json_of;
using ryv::testing::SimStep;

// One step a round; signal i is base + 0.25 i: in_va the base, out_ia base
// + 1.5, dc_v base + 2.25. Up past every threshold, part way back, back.
const std::vector<SimStep> kCrossing = {
    {10, {}, 0, 1}, {50, {}, 0, 1}, {35, {}, 0, 1}, {10, {}, 0, 1}};

class SignalValuesSite : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out, err;
  };
  Result ryvhost(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {RYVHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, dir.path());
    const int status = p.wait(60s);
    return {status, p.out(), p.err()};
  }
  // `ryvhost alarms` of the history database in `db`, as JSON.
  Json::Value alarms(const fs::path& db, const std::string& unit) {
    const Result r = ryvhost({"alarms", "--db", db.string(), "--unit", unit, "--format", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return json_of(r.out);
  }
  // The trace's calls of `op` by `unit`.
  std::vector<Json::Value> traced(const fs::path& trace, const std::string& unit,
                                  const std::string& op) {
    std::vector<Json::Value> calls;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      const Json::Value call = json_of(line);
      if (call["unit"] == unit && call["op"] == op) calls.push_back(call);
    }
    return calls;
  }

  ryv::testing::ScratchDir dir{"ryv-signal-values"};
};

// An alarm event as (event, alarm id, first text), the texts the host stores.
std::vector<std::string> events_of(const Json::Value& alarms) {
  std::vector<std::string> events;
  for (const Json::Value& e : alarms["events"])
    events.push_back(e["event"].asString() + " " + e["alarm_id"].asString() + " " +
                     e["first_text"].asString());
  return events;
}

// Mode 5's limit on the DC voltage: raised at 45 V or above, recovered at
// 30 V or below.
void add_dc_limit(Json::Value& unit) {
  Json::Value& limit = unit["settings"]["thresholdSetting"]["dc"];
  limit["ID"] = "2A2460";
  limit["SignalName"] = "dc_v";
  limit["UpValue"] = 45;
  limit["UpReconverValue"] = 30;
  limit["UpAlarmLevel"] = 2;
}

TEST_F(SignalValuesSite, EachModesRulesSeeTheSimulatorsValuesAndTheHostKeepsTheirAlarms) {
  auto unit = [](const char* name, int data_id, int mode) {
    Json::Value u = ryv::testing::simulated_nxr_unit(name, data_id, NXR_MODULE_PATH, kCrossing);
    u["settings"]["appSetting"]["b_mode"] = mode;
    u["settings"]["appSetting"]["signal_values"] = true;
    return u;
  };
  // Mode 1: the input voltage, reported when it leaves 20 V around the last report.
  fs::create_directories(dir.path() / "ini");
  std::ofstream(dir.path() / "ini" / "1.ini")
      << "[AI]\nin_va=2A2430401,输入电压A\n[ALARM]\nin_va_high=2A2430401,upper\n";
  Json::Value unicom = unit("ups-1", 1, 1);
  unicom["bao_settings"]["2A2630401"]["abs_delta"] = 20;
  // Mode 3: the output current above 40 A.
  std::ofstream(dir.path() / "ini" / "3.ini") << "[ALARM]\nout_ia_high=2A2450101,upper\n";
  Json::Value mobile = unit("ups-3", 3, 3);
  mobile["alarm_levels"]["2A2450101"] = 2;
  mobile["alarm_thresholds"]["2A2450101"] = 40;
  Json::Value& desc = mobile["settings"]["thresholdSetting"]["2A2450101"];
  desc["SignalName"] = "输出电流过高";
  desc["NMAlarmID"] = "0406101";
  desc["ID"] = "3";
  desc["SignalNumber"] = "1";
  // Mode 5 with its limit on the DC voltage.
  Json::Value limits = unit("ups-5", 5, 5);
  add_dc_limit(limits);

  const fs::path site = ryv::testing::write_site(dir.path(), {unicom, mobile, limits});
  const fs::path trace = dir.path() / "trace.jsonl";
  const Result r = ryvhost(
      {"run", "--lines", "--config", site.string(), "--rounds", "4", "--trace", trace.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path db = dir.path() / "history.db";

  std::vector<std::string> checks, reports;
  for (const Json::Value& c : traced(trace, "ups-1", "CheckThreshold"))
    checks.push_back(c["alarm_id"].asString() + " " + c["name"].asString() + " " +
                     c["value"].asString());
  for (const Json::Value& c : traced(trace, "ups-1", "CheckAOReport"))
    reports.push_back(c["signal_key"].asString() + " " + c["value"].asString());
  EXPECT_EQ(checks,
            (std::vector<std::string>{"2A2630401 输入电压A 10.0", "2A2630401 输入电压A 50.0",
                                      "2A2630401 输入电压A 35.0", "2A2630401 输入电压A 10.0"}));
  EXPECT_EQ(reports, (std::vector<std::string>{"2A2430401 50.0", "2A2430401 10.0"}));

  // No hysteresis in mode 3: back at 36.5 A it clears.
  const Json::Value mobile_alarms = alarms(db, "ups-3");
  EXPECT_EQ(events_of(mobile_alarms), (std::vector<std::string>{"raised 2A2450101 输出电流过高",
                                                                "cleared 2A2450101 输出电流过高"}));
  EXPECT_EQ(mobile_alarms["events"][0]["second_text"], "0406101;3;1;51.5") << mobile_alarms;

  // Mode 5 holds at 37.25 V and recovers at 12.25 V.
  const Json::Value limit_alarms = alarms(db, "ups-5");
  EXPECT_EQ(events_of(limit_alarms),
            (std::vector<std::string>{"raised 2A2460001 52.25", "cleared 2A2460001 12.25"}));
  EXPECT_EQ(limit_alarms["events"][0]["second_text"], "当前值52.25高于阈值:45");
  EXPECT_EQ(limit_alarms["active"].size(), 0U);
}

// A rule's texts come from the unit's settings as they stand: a line end
// and escape sequences in them reach the alarm's texts. The line output and
// `ryvhost alarms` show them as escapes, so that no line is forged and the
// terminal obeys none; the history and its JSON keep them as they are.
TEST_F(SignalValuesSite, ARulesTextWithALineEndAndEscapesIsShownNotObeyed) {
  const std::string forged_name = "输出电流过高\nryvhost: ups-9 (data id 9): forged";
  const std::string commanding_id = "\x1b[2J\x1b]0;owned\x07";
  fs::create_directories(dir.path() / "ini");
  std::ofstream(dir.path() / "ini" / "3.ini") << "[ALARM]\nout_ia_high=2A2450101,upper\n";
  Json::Value mobile = ryv::testing::simulated_nxr_unit("ups-3", 3, NXR_MODULE_PATH, kCrossing);
  mobile["settings"]["appSetting"]["b_mode"] = 3;
  mobile["settings"]["appSetting"]["signal_values"] = true;
  mobile["alarm_levels"]["2A2450101"] = 2;
  mobile["alarm_thresholds"]["2A2450101"] = 40;
  Json::Value& desc = mobile["settings"]["thresholdSetting"]["2A2450101"];
  desc["SignalName"] = forged_name;
  desc["NMAlarmID"] = commanding_id;
  desc["ID"] = "3";
  desc["SignalNumber"] = "1";
  const fs::path site = ryv::testing::write_site(dir.path(), {mobile});
  const Result run = ryvhost({"run", "--lines", "--config", site.string(), "--rounds", "4"});
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path db = dir.path() / "history.db";
  const Result table = ryvhost({"alarms", "--db", db.string()});
  ASSERT_EQ(table.status, 0) << table.err;

  const std::string shown_texts =
      "输出电流过高\\nryvhost: ups-9 (data id 9): forged / \\x1b[2J\\x1b]0;owned\\x07;3;1;51.5";
  for (const auto& [what, text] :
       {std::pair{"--lines", run.out}, {"its log", run.err}, {"ryvhost alarms", table.out}}) {
    EXPECT_EQ(text.find_first_of("\x1b\x07"), std::string::npos) << what << ":\n" << text;
    EXPECT_EQ(text.find("\nryvhost: ups-9"), std::string::npos) << what << ":\n" << text;
  }
  EXPECT_NE(run.out.find(" ups-3 alarm raised 2A2450101 2A2450101/1 level 2: " + shown_texts),
            std::string::npos)
      << run.out;
  EXPECT_NE(table.out.find(
                "  ups-3  raised   configured alarm 2A2450101 (2A2450101 2A2450101/1 level 2): " +
                shown_texts),
            std::string::npos)
      << table.out;
  const Json::Value stored = alarms(db, "ups-3");
  ASSERT_EQ(stored["events"].size(), 2U) << stored;
  EXPECT_EQ(stored["events"][0]["first_text"].asString(), forged_name);
  EXPECT_EQ(stored["events"][0]["second_text"].asString(), commanding_id + ";3;1;51.5");
}

// Only the device knows which configurable rules its settings select; the
// host sees whether any reported in the first completed round and, when
// none did, says so once, naming the operator mode as the settings give it.
TEST_F(SignalValuesSite, AUnitWhoseFirstRoundRanNoConfigurableRuleIsToldSoOnce) {
  auto unit = [](const char* name, int data_id) {
    Json::Value u = ryv::testing::simulated_nxr_unit(name, data_id, NXR_MODULE_PATH, kCrossing);
    u["settings"].removeMember("appSetting");
    return u;
  };
  // No operator mode and no rule file: the device's own mode, with nothing in it.
  const Json::Value plain = unit("plain", 7);
  // A mode without rules, given as text.
  Json::Value telecom = unit("telecom", 2);
  telecom["settings"]["appSetting"]["b_mode"] = "2";
  // No operator mode either, but a rule file for the device's own mode:
  // its per-signal rule runs.
  fs::create_directories(dir.path() / "ini");
  std::ofstream(dir.path() / "ini" / "1.ini")
      << "[AI]\nin_va=2A2430401,输入电压A\n[ALARM]\nin_va_high=2A2430401,upper\n";
  Json::Value unicom = unit("ups-1", 1);
  unicom["settings"]["appSetting"]["signal_values"] = true;
  // Mode 5 with a limit rule.
  Json::Value limits = unit("ups-5", 5);
  limits["settings"]["appSetting"]["b_mode"] = 5;
  limits["settings"]["appSetting"]["signal_values"] = true;
  add_dc_limit(limits);

  const fs::path site = ryv::testing::write_site(dir.path(), {plain, telecom, unicom, limits});
  const Result r = ryvhost({"run", "--config", site.string(), "--rounds", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto count = [&r](const std::string& line) {
    int n = 0;
    for (auto at = r.err.find(line); at != std::string::npos; at = r.err.find(line, at + 1)) ++n;
    return n;
  };
  const std::string rest = "settings select no configurable alarm rules (operator mode ";
  const std::string end = "); only the built-in status rules run\n";
  EXPECT_EQ(count("ryvhost: plain (data id 7): " + rest + "not set" + end), 1) << r.err;
  EXPECT_EQ(count("ryvhost: telecom (data id 2): " + rest + "2" + end), 1) << r.err;
  EXPECT_EQ(count(rest), 2) << "not for the units whose rules ran:\n" << r.err;
}

TEST_F(SignalValuesSite, ANonBooleanChoiceFailsTheUnitWithItsReason) {
  Json::Value u = ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, kCrossing);
  u["settings"]["appSetting"]["signal_values"] = "yes";
  const fs::path site = ryv::testing::write_site(dir.path(), {u});
  const Result r = ryvhost({"run", "--lines", "--config", site.string(), "--rounds", "1"});
  EXPECT_EQ(r.status, 1);
  // The device's own line is in the device log, under its unit.
  std::ifstream device_log(dir.path() / "history-device.log");
  const std::string device_lines{std::istreambuf_iterator<char>(device_log), {}};
  EXPECT_NE(device_lines.find("ups-1: device 1: setting \"appSetting.signal_values\" must be true "
                              "or false, not \"yes\""),
            std::string::npos)
      << device_lines;
  EXPECT_NE(r.err.find("ups-1 (data id 1): failed in InitSetting"), std::string::npos) << r.err;
}

TEST_F(SignalValuesSite, TheMode5DemoRaisesAndRecoversBothLimits) {
  // As shipped, but with this build's plug-in and quicker rounds.
  std::ifstream in(RYV_DEMO_MODE5_CONFIG);
  Json::Value config;
  in >> config;
  config["units"][0]["plugin"] = NXR_MODULE_PATH;
  config["units"][0]["poll_interval_ms"] = 50;
  config["units"][0]["simulator"]["pace"] = false;
  const fs::path site = dir.path() / "demo.json";
  std::ofstream(site) << config;
  const fs::path db = dir.path() / "demo.db";
  const Result r =
      ryvhost({"run", "--lines", "--config", site.string(), "--db", db.string(), "--rounds", "48"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(events_of(alarms(db, "ups-5")),
            (std::vector<std::string>{"raised 2A2460001 56.75", "cleared 2A2460001 55.25",
                                      "raised 2A2460003 46.5", "cleared 2A2460003 49.5"}));
}

}  // namespace
