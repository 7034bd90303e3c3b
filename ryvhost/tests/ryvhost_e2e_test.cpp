// ryvhost end to end: the real program loads the real nxr.so and drives
// nxr-sim over pseudo-terminals; what it stores, shows and traces is
// checked against the simulator's scenario.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ryvhost/history/sqlite_db.h"
#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/host_site.h"
#include "testing/nxr_lists.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;

const auto& kSignals = ryv::testing::kNxrSignalNames;

// One state of the scenario: the eleven values from a base, and status
// byte 1 (rule NXR_2) set or not.
struct Step {
  float base;
  bool nxr_2;
  float value(int i) const { return base + 0.25F * static_cast<float>(i); }
};

// Rounds 1, 2, 3 show A, B (NXR_2 set), C.
const std::vector<Step> kScenario = {{220.1F, false}, {230.3F, true}, {210.7F, false}};
const std::vector<Step> kLater = {{100.5F, false}};

Json::Value scenario_json(const std::vector<Step>& steps) {
  Json::Value doc;
  doc["loop"] = false;
  for (const Step& s : steps) {
    Json::Value step;
    step["hold_rounds"] = 1;
    for (int i = 0; i < 11; ++i) step["signals"][kSignals[i]] = s.value(i);
    step["status"]["1"] = s.nxr_2 ? 240 : 0;
    // Every table entry distinct, so that one stored in another slot shows.
    for (int e = 0; e < 11; ++e) {
      step["e1"][std::to_string(e)] = std::string(2, "0123456789ABCDEF"[e]) + "E1";
      step["e2"][std::to_string(e)] = std::string(2, "0123456789ABCDEF"[e]) + "E2";
    }
    doc["steps"].append(step);
  }
  return doc;
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  std::istringstream in(text);
  in >> v;
  return v;
}

class Ryvhost : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& sim : sims) {
      sim->send(SIGTERM);
      sim->wait(5s);
    }
  }

  // Starts nxr-sim with the steps; returns the terminal it serves.
  std::string start_sim(const std::vector<Step>& steps, std::vector<std::string> extra = {}) {
    const fs::path file = dir / ("scenario" + std::to_string(sims.size()) + ".json");
    std::ofstream(file) << scenario_json(steps);
    std::vector<std::string> argv = {NXR_SIM_PATH, "--no-pace", "--scenario", file.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    sims.push_back(std::make_unique<ChildProcess>(argv));
    const auto path = sims.back()->read_line(10s);  // the readiness line
    EXPECT_TRUE(path && path->rfind("/dev/", 0) == 0) << sims.back()->err();
    return path.value_or("");
  }

  static Json::Value unit(const std::string& name, int data_id, const std::string& port,
                          int b_mode = 2) {
    Json::Value u;
    u["name"] = name;
    u["plugin"] = NXR_MODULE_PATH;
    u["device_type"] = "nxr";
    u["data_id"] = data_id;
    u["poll_interval_ms"] = 20;
    u["settings"]["appSetting"]["b_mode"] = b_mode;
    u["settings"]["transport"]["port"]["device"] = port;
    u["settings"]["transport"]["answer_timeout_ms"] = 300;
    u["settings"]["transport"]["retries"] = 1;
    return u;
  }

  fs::path write_config(const std::vector<Json::Value>& units, int comm_alarm_rounds = 3) {
    Json::Value c;
    c["working_directory"] = (dir / "site").string();
    c["history"]["database"] = (dir / "history.db").string();
    c["comm_alarm_rounds"] = comm_alarm_rounds;
    for (const Json::Value& u : units) c["units"].append(u);
    fs::create_directories(dir / "site");
    const fs::path file = dir / "site.json";
    std::ofstream(file) << c;
    return file;
  }

  struct Result {
    int status;
    std::string out, err;
  };
  Result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {RYVHOST_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, dir);
    const int status = p.wait(60s);
    return {status, p.out(), p.err()};
  }
  Json::Value report(const char* what, const std::string& unit_name, int n,
                     const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {what,
                                     "--db",
                                     (dir / "history.db").string(),
                                     "--unit",
                                     unit_name,
                                     "-n",
                                     std::to_string(n),
                                     "--format",
                                     "json"};
    args.insert(args.end(), more.begin(), more.end());
    const Result r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return parse(r.out);
  }
  // The host's round lines of stdout (not the devices' diagnostic lines).
  static std::vector<std::string> host_lines(const std::string& out, const std::string& what) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
      if (line.find(what) != std::string::npos) lines.push_back(line);
    return lines;
  }
  static std::string read_text(const fs::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void expect_line_shows(const std::string& line, const Step& step) {
    for (int i = 0; i < 11; ++i) {
      const std::string key = std::string(" ") + kSignals[i] + "=";
      const auto at = line.find(key);
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(std::strtof(line.c_str() + at + key.size(), nullptr), step.value(i))
          << kSignals[i] << " in " << line;
    }
  }

  const ryv::testing::ScratchDir scratch{"ryvhost-e2e"};
  const fs::path& dir = scratch.path();
  std::vector<std::unique_ptr<ChildProcess>> sims;
};

TEST_F(Ryvhost, RoundsStoreAndShowTheScenarioAndAStatusByteRaisesAndClearsItsAlarmOnce) {
  const fs::path config = write_config({unit("ups-1", 1, start_sim(kScenario))});
  const Result r = run({"run", "--config", config.string(), "--rounds", "3"});
  ASSERT_EQ(r.status, 0) << r.err;

  const auto rounds = host_lines(r.out, " ups-1 round ");
  ASSERT_EQ(rounds.size(), 3U) << r.out;
  for (std::size_t k = 0; k < 3; ++k) expect_line_shows(rounds[k], kScenario[k]);

  const Json::Value records = report("history", "ups-1", 10, {"--raw"});
  ASSERT_EQ(records.size(), 3U);
  for (Json::ArrayIndex k = 0; k < 3; ++k) {
    for (int i = 0; i < 11; ++i)
      EXPECT_EQ(records[k]["signals"][kSignals[i]].asFloat(), kScenario[k].value(i)) << k << i;
    EXPECT_EQ(records[k]["status_set"].size(), kScenario[k].nxr_2 ? 1U : 0U);
    EXPECT_EQ(records[k]["bytes"].asString().substr(0, 8), "01000000");  // the data id
  }

  const Json::Value alarms = report("alarms", "ups-1", 10);
  EXPECT_EQ(alarms["active"].size(), 0U);
  ASSERT_EQ(alarms["events"].size(), 2U) << alarms;
  EXPECT_EQ(alarms["events"][0]["event"], "raised");
  EXPECT_EQ(alarms["events"][1]["event"], "cleared");
  for (const Json::Value& e : alarms["events"]) {
    EXPECT_EQ(e["key"], "NXR_2");
    EXPECT_EQ(e["name"], "mains voltage abnormal");
    EXPECT_EQ(e["alarm_id"], "2A2417001");
    EXPECT_EQ(e["first_text"], "输出电源中断告警");
    EXPECT_EQ(e["second_text"], "主路电压异常");
  }
  EXPECT_EQ(host_lines(r.out, "alarm raised NXR_2").size(), 1U);
  EXPECT_EQ(host_lines(r.out, "alarm cleared NXR_2").size(), 1U);
}

TEST_F(Ryvhost, ARestartRestoresTheLastRecordBeforeTheFirstNewRound) {
  const fs::path first = write_config({unit("ups-1", 1, start_sim(kScenario))});
  ASSERT_EQ(run({"run", "--config", first.string(), "--rounds", "3"}).status, 0);

  const fs::path second = write_config({unit("ups-1", 1, start_sim(kLater))});
  const Result r = run({"run", "--config", second.string(), "--rounds", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines = host_lines(r.out, " ups-1 ");
  ASSERT_EQ(lines.size(), 2U) << r.out;
  EXPECT_NE(lines[0].find(" ups-1 restored:"), std::string::npos) << lines[0];
  expect_line_shows(lines[0], kScenario[2]);  // answered before any new round
  expect_line_shows(lines[1], kLater[0]);
  // The restored record is not stored again: three rounds, then one.
  EXPECT_EQ(report("history", "ups-1", 10).size(), 4U);
}

TEST_F(Ryvhost, AUnitWhoseRuleFileIsBrokenFailsAloneAndTheExitStatusSaysSo) {
  fs::create_directories(dir / "site" / "ini");
  std::ofstream(dir / "site" / "ini" / "7.ini") << "[AI\nin_va=2A2430401,x\n";
  const fs::path config =
      write_config({unit("broken", 7, "/dev/null", 1), unit("good", 8, start_sim(kScenario))});
  const Result r = run({"run", "--config", config.string(), "--rounds", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ryvhost: broken (data id 7): failed in InitSetting: "), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("good (data id 8): failed"), std::string::npos) << r.err;
  EXPECT_EQ(host_lines(r.out, " good round ").size(), 2U) << r.out;
  EXPECT_EQ(report("history", "good", 10).size(), 2U);
}

TEST_F(Ryvhost, ABadConfigurationOrAMissingPluginFailsWithAClearMessage) {
  struct Case {
    std::string config;
    int status;
    std::string message;
  };
  const Json::Value missing_plugin = [&] {
    Json::Value u = unit("ups-9", 9, "/dev/null");
    u["plugin"] = (dir / "missing.so").string();
    return u;
  }();
  std::ostringstream with_missing;
  with_missing << R"({"history": {"database": ")" << (dir / "h.db").string() << R"("}, "units": [)"
               << missing_plugin << "]}";
  // A hook whose program cannot run: refused before anything starts.
  const auto with_hook = [&](const fs::path& program) {
    std::ostringstream config;
    config << R"({"history": {"database": ")" << (dir / "h.db").string()
           << R"("}, "hooks": {"on_alarm": [")" << program.string() << R"("]}, "units": [)"
           << missing_plugin << "]}";
    return config.str();
  };
  std::ofstream(dir / "not-a-program") << "echo\n";
  // The unit's settings as the device would take them, but for one mistake.
  const auto with_transport = [&](const std::function<void(Json::Value&)>& mistake) {
    Json::Value u = unit("ups-1", 1, "/dev/null");
    mistake(u["settings"]["transport"]);
    std::ostringstream config;
    config << R"({"units": [)" << u << "]}";
    return config.str();
  };
  const std::string bad = "ryvhost: " + (dir / "bad.json").string() + ": ";
  const Case cases[] = {
      {"{\"units\": [", 2, "not valid JSON"},
      // Mistakes in the transport's settings stop the start, not the unit.
      {with_transport([](Json::Value& t) { t["port"]["baud"] = 9601; }), 2,
       bad + "units[0].settings.transport.port.baud: 9601 is not one of 1200, 1800, 2400, 4800, "
             "9600, 19200, 38400, 57600, 115200\n"},
      {with_transport([](Json::Value& t) { t["port"]["baud"] = "9600"; }), 2,
       bad + "units[0].settings.transport.port.baud: must be a whole number, not \"9600\"\n"},
      {with_transport([](Json::Value& t) { t["answer_timout_ms"] = 300; }), 2,
       bad + "units[0].settings.transport.\"answer_timout_ms\": unknown member (did you mean "
             "\"answer_timeout_ms\"?)\n"},
      {with_transport([](Json::Value& t) { t["port"]["devce"] = "/dev/ttyS0"; }), 2,
       bad + "units[0].settings.transport.port.\"devce\": unknown member (did you mean "
             "\"device\"?)\n"},
      {R"({"histroy": {}, "units": []})", 2,
       bad + "\"histroy\": unknown member (did you mean \"history\"?)\n"},
      // A configuration error like any other, its text shown, not obeyed.
      {R"({"units": [{"name": "ups-1\n\u0085", "plugin": "p.so", "data_id": 1}]})", 2,
       "bad.json: units[0].name: must be valid UTF-8 without control characters or "
       "noncharacters (\"ups-1\\n\\u0085\" holds U+000A, a control character, at byte 5)\n"},
      {with_hook(dir / "no-hook"), 2,
       "ryvhost: " + (dir / "bad.json").string() +
           ": hooks.on_alarm: " + (dir / "no-hook").string() + " does not exist\n"},
      {with_hook(dir / "not-a-program"), 2,
       "hooks.on_alarm: " + (dir / "not-a-program").string() + " may not be run by the user "},
      {with_missing.str(), 1,
       "ryvhost: ups-9 (data id 9): failed in loading the plug-in: plug-in " +
           (dir / "missing.so").string()},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "bad.json") << c.config;
    const Result r = run({"run", "--config", (dir / "bad.json").string()});
    EXPECT_EQ(r.status, c.status) << c.config;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A configuration error is the one line.
    if (c.status == 2 && c.message.starts_with("ryvhost: ")) {
      EXPECT_EQ(r.err, c.message);
    }
  }
}

TEST_F(Ryvhost, TheTraceOfARoundListsTheHostCallsInTheOrderOfRoundCompletion) {
  const fs::path config = write_config({unit("ups-1", 1, start_sim(kScenario))});
  const fs::path trace = dir / "trace.jsonl";
  ASSERT_EQ(
      run({"run", "--config", config.string(), "--rounds", "1", "--trace", trace.string()}).status,
      0);
  std::vector<std::string> ops;
  std::map<std::string, std::string> records;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const Json::Value call = parse(line);
    EXPECT_EQ(call["unit"], "ups-1");
    const std::string op = call["op"].asString();
    if (op == "frame") continue;  // the wire, between the commands
    ops.push_back(op);
    if (call.isMember("record")) records[op] = call["record"].asString();
  }
  std::vector<std::string> expected = {"RefreshStatus"};
  expected.insert(expected.end(), 25, "write_pmbus_cmd");
  expected.insert(expected.end(), {"SendSP", "Reset"});
  expected.insert(expected.end(), 24, "CheckThresholdBool");
  expected.insert(expected.end(), {"DoBatchCheckThreshold", "SaveDeviceHistory"});
  EXPECT_EQ(ops, expected);
  EXPECT_EQ(records["SendSP"].size(), 2U * 1641U);
  EXPECT_EQ(records["SendSP"], records["SaveDeviceHistory"]);
}

TEST_F(Ryvhost, ASilentUnitGoesDownWithItsAlarmWhileTheOtherRuns) {
  const std::string silent = start_sim(kScenario, {"--address", "5"});  // never answers address 1
  Json::Value quiet = unit("silent", 2, silent);
  quiet["settings"]["transport"]["answer_timeout_ms"] = 100;
  const fs::path config = write_config({quiet, unit("live", 3, start_sim(kScenario))}, 2);
  const Result r = run({"run", "--config", config.string(), "--rounds", "3"});
  EXPECT_EQ(r.status, 1) << r.err;  // the silent unit did none of its rounds
  EXPECT_EQ(host_lines(r.out, " live round ").size(), 3U) << r.out;
  EXPECT_EQ(host_lines(r.err, "silent (data id 2): link down").size(), 1U) << r.err;
  EXPECT_EQ(host_lines(r.err, "silent (data id 2): completed none of its 3 rounds").size(), 1U);
  EXPECT_TRUE(host_lines(r.err, "live (data id 3): completed none").empty());
  const Json::Value alarms = report("alarms", "silent", 10);
  ASSERT_EQ(alarms["active"].size(), 1U) << alarms;
  EXPECT_EQ(alarms["active"][0]["alarm_id"], "HOST-LINK");
  EXPECT_TRUE(report("history", "silent", 10).empty());
}

// The devices' own lines (InitSetting's, the rule-file search, "rvSize")
// never mix with the host's: with the line output they go to the device
// log beside the database, each as a line of the unit whose call wrote it,
// and standard output and error hold the host's lines alone.
TEST_F(Ryvhost, TheDevicesOwnLinesGoToTheDeviceLogByUnitAndNeverAmongTheHostsLines) {
  const fs::path config = write_config(
      {unit("ups-1", 1, start_sim(kScenario)), unit("ups-2", 2, start_sim(kScenario))});
  const Result r = run({"run", "--lines", "--config", config.string(), "--rounds", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path device_log = dir / "history-device.log";
  EXPECT_EQ(host_lines(r.err, "device lines in " + device_log.string()).size(), 1U) << r.err;

  const std::regex host_out(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d ups-[12] (round|alarm) .*)");
  for (const std::string& line : host_lines(r.out, ""))
    EXPECT_TRUE(std::regex_match(line, host_out)) << line;
  EXPECT_EQ(host_lines(r.out, " round ").size(), 4U) << r.out;
  for (const std::string& line : host_lines(r.err, ""))
    EXPECT_EQ(line.rfind("ryvhost: ", 0), 0U) << line;

  // Each unit's lines name it, and what a device says of its data id is its
  // own unit's.
  const std::regex device_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (ups-[12]|-): (.*))");
  std::map<std::string, std::vector<std::string>> by_unit;
  for (const std::string& line : host_lines(read_text(device_log), "")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, device_line)) << line;
    by_unit[m[1]].push_back(m[2]);
  }
  for (const std::string id : {"1", "2"}) {
    const std::vector<std::string>& lines = by_unit["ups-" + id];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "InitSetting " + id + " b_mode_:2"), 1)
        << "ups-" << id;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("rvSize is ", 0) == 0; }),
              2)
        << "ups-" << id;
    for (const std::string& l : lines) {
      if (l.rfind("data_id:", 0) == 0) {
        EXPECT_EQ(l.rfind("data_id:" + id + " ", 0), 0U) << l;
      }
    }
  }
}

// --log-level drops the host's lines less urgent than it; a word that is
// not a level is refused.
TEST_F(Ryvhost, TheLogLevelDropsLessUrgentHostLines) {
  const fs::path config = write_config({unit("ups-1", 1, start_sim(kScenario))});
  const Result info = run({"run", "--lines", "--config", config.string(), "--rounds", "1"});
  EXPECT_EQ(host_lines(info.err, "ryvhost: running 1 unit").size(), 1U) << info.err;
  const Result warning = run(
      {"run", "--lines", "--config", config.string(), "--rounds", "1", "--log-level", "warning"});
  EXPECT_EQ(warning.status, 0) << warning.err;
  EXPECT_TRUE(host_lines(warning.err, "running 1 unit").empty()) << warning.err;
  const Result bad = run({"run", "--config", config.string(), "--log-level", "verbose"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--log-level"), std::string::npos) << bad.err;
}

// Started by the service manager, standard error is the journal's stream,
// which JOURNAL_STREAM names: every host line then starts with its
// priority. Any other stream named there leaves the lines as they are. A
// standard output on the journal gets no line per round.
TEST_F(Ryvhost, OnTheJournalEveryHostLineCarriesItsPriority) {
  const fs::path config =
      write_config({unit("ups-1", 1, start_sim(kScenario)), unit("silent", 2, "/dev/null")});
  for (const int named : {STDERR_FILENO, STDOUT_FILENO}) {
    SCOPED_TRACE(named == STDERR_FILENO ? "standard error named" : "standard output named");
    ChildProcess host(
        {RYVHOST_PATH, "run", "--lines", "--config", config.string(), "--rounds", "1"}, dir,
        [named] {
          struct stat st {};
          ::fstat(named, &st);
          const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
          ::setenv("JOURNAL_STREAM", value.c_str(), 1);
        });
    EXPECT_EQ(host.wait(60s), 1) << host.err();  // the silent unit completed no round
    const std::regex wanted(named == STDERR_FILENO ? "<[3-7]>ryvhost: .*" : "ryvhost: .*");
    for (const std::string& line : host_lines(host.err(), ""))
      EXPECT_TRUE(std::regex_match(line, wanted)) << line;
    // The journal takes events, not a line per round.
    EXPECT_EQ(host.out().find(" round 1:") == std::string::npos, named == STDOUT_FILENO)
        << host.out();
    if (named != STDERR_FILENO) continue;
    EXPECT_EQ(host_lines(host.err(), "<5>ryvhost: running 2 units").size(), 1U) << host.err();
    EXPECT_EQ(host_lines(host.err(), "<4>ryvhost: silent (data id 2): link down").size(), 1U);
    EXPECT_EQ(host_lines(host.err(), "<3>ryvhost: silent (data id 2): completed none").size(), 1U);
  }
  // At the debug level the rounds come to the journal too.
  ChildProcess debug({RYVHOST_PATH, "run", "--lines", "--config", config.string(), "--rounds", "1",
                      "--log-level", "debug"},
                     dir, [] {
                       struct stat st {};
                       ::fstat(STDOUT_FILENO, &st);
                       const std::string value =
                           std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
                       ::setenv("JOURNAL_STREAM", value.c_str(), 1);
                     });
  EXPECT_EQ(debug.wait(60s), 1) << debug.err();
  EXPECT_NE(debug.out().find("ups-1 round 1:"), std::string::npos) << debug.out();
}

// A poll interval the rounds cannot keep is said once per unit, with the
// round's time; a unit whose rounds fit says nothing. A paced simulator at
// 115200 bit/s takes some 0.4 s a round.
TEST_F(Ryvhost, APollIntervalTheRoundsCannotKeepIsReportedOnceWithTheRoundsTime) {
  const auto paced = [](const std::string& name, int data_id, int poll_interval_ms) {
    Json::Value u =
        ryv::testing::simulated_nxr_unit(name, data_id, NXR_MODULE_PATH, {{220, {}, 60}});
    u["simulator"]["pace"] = true;
    u["poll_interval_ms"] = poll_interval_ms;
    return u;
  };
  const fs::path config =
      ryv::testing::write_site(dir, {paced("tight", 1, 100), paced("roomy", 2, 1500)});
  const Result r = run({"run", "--lines", "--config", config.string(), "--rounds", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> said = host_lines(r.err, "longer than the poll interval");
  ASSERT_EQ(said.size(), 1U) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      said[0], m,
      std::regex("ryvhost: tight \\(data id 1\\): a round takes ([0-9]+) ms, longer than the poll "
                 "interval of 100 ms; rounds run back to back")))
      << said[0];
  EXPECT_GT(std::stoi(m[1]), 100);
  EXPECT_EQ(r.err.find("roomy (data id 2): a round"), std::string::npos) << r.err;
}

// Database faults that pass: while the database refuses writes, rounds wait
// in memory, and once it takes them again every round shown is stored, in
// order. Each round of the scenario has an input voltage of its own.
class HistoryFault : public Ryvhost {
 protected:
  // Starts the host on a simulator whose every round differs; returns once
  // it has completed two rounds.
  ChildProcess& start_host(const Json::Value& history = Json::Value(Json::objectValue),
                           const std::vector<std::string>& extra = {}) {
    std::vector<Step> steps;
    for (int k = 0; k < 500; ++k) steps.push_back({100.0F + static_cast<float>(k), false});
    const std::string port = start_sim(steps);
    Json::Value c = parse(read_text(write_config({unit("ups-1", 1, port)})));
    for (const std::string& name : history.getMemberNames()) c["history"][name] = history[name];
    std::ofstream(dir / "site.json") << c;
    // The devices' lines away from the file-size limit, which would cut them too.
    std::vector<std::string> argv = {
        RYVHOST_PATH,   "run",      "--lines", "--config", (dir / "site.json").string(),
        "--device-log", "/dev/null"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(argv, dir);
    EXPECT_TRUE(host->wait_for_line(" ups-1 round 2:", 30s)) << host->out() << host->err();
    return *host;
  }
  // Past `bytes` every write into a file fails, as on a full disk.
  void limit_file_size(rlim_t bytes) const {
    const rlimit limit{bytes, RLIM_INFINITY};
    ASSERT_EQ(::prlimit(host->pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  }
  bool more_rounds(int n) const {
    for (int k = 0; k < n; ++k)
      if (!host->wait_for_line(" ups-1 round ", 30s)) return false;
    return true;
  }
  // The input voltage of each round, as shown and as stored.
  std::vector<float> shown() const {
    std::vector<float> values;
    for (const std::string& line : host_lines(host->out(), " ups-1 round "))
      values.push_back(std::strtof(line.c_str() + line.find(" in_va=") + 7, nullptr));
    return values;
  }
  std::vector<float> stored() {
    std::vector<float> values;
    for (const Json::Value& r : report("history", "ups-1", 100000))
      values.push_back(r["signals"]["in_va"].asFloat());
    return values;
  }

  std::unique_ptr<ChildProcess> host;
};

TEST_F(HistoryFault, APassingFaultLosesNoRound) {
  std::unique_ptr<ryvhost::Database> other;
  struct Fault {
    const char* what;
    std::string refusal;
    std::function<void()> begin, end;
  };
  const Fault faults[] = {
      {"a full disk", "history database refuses writes: ", [&] { limit_file_size(1); },
       [&] { limit_file_size(RLIM_INFINITY); }},
      {"a lock held by another process", "history database refuses writes: database is locked",
       [&] {
         other = std::make_unique<ryvhost::Database>(dir / "history.db",
                                                     ryvhost::Database::Mode::read_write);
         other->exec("BEGIN EXCLUSIVE");
       },
       [&] { other.reset(); }},
  };
  Json::Value history;
  history["busy_timeout_ms"] = 100;
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.what);
    for (const char* file : {"history.db", "history.db-wal", "history.db-shm"})
      fs::remove(dir / file);
    start_host(history);
    fault.begin();
    ASSERT_TRUE(host->wait_for_error(fault.refusal, 30s)) << host->err();
    ASSERT_TRUE(more_rounds(3)) << host->err();
    fault.end();
    ASSERT_TRUE(host->wait_for_error("history database takes writes again; ", 30s)) << host->err();
    host->send(SIGTERM);
    EXPECT_EQ(host->wait(30s), 0) << host->err();
    EXPECT_EQ(stored(), shown());
  }
}

// Past the bound the oldest waiting rounds go; the log and the exit status
// say so, and every other round is stored in order.
TEST_F(HistoryFault, PastTheBoundTheOldestRoundsAreDroppedAndCounted) {
  Json::Value history;
  history["backlog_rounds"] = 2;
  start_host(history);
  limit_file_size(1);
  ASSERT_TRUE(host->wait_for_error("history: more than 2 rounds wait; dropping the oldest", 30s))
      << host->err();
  ASSERT_TRUE(more_rounds(2)) << host->err();
  limit_file_size(RLIM_INFINITY);
  ASSERT_TRUE(
      host->wait_for_error("history database takes writes again; 2 rounds written from "
                           "memory, ",
                           30s))
      << host->err();
  host->send(SIGTERM);
  EXPECT_EQ(host->wait(30s), 1) << host->err();
  const std::string& err = host->err();
  const auto at = err.find(" rounds of history were never stored");
  ASSERT_NE(at, std::string::npos) << err;
  const std::size_t dropped = std::stoul(err.substr(err.rfind(' ', at - 1) + 1));
  // What is stored is what was shown, but for `dropped` rounds in a row.
  const std::vector<float> all = shown(), kept = stored();
  ASSERT_GE(dropped, 1U);
  ASSERT_EQ(kept.size() + dropped, all.size());
  std::size_t gap = 0;
  while (gap < kept.size() && kept[gap] == all[gap]) ++gap;
  EXPECT_TRUE(std::equal(kept.begin() + static_cast<std::ptrdiff_t>(gap), kept.end(),
                         all.begin() + static_cast<std::ptrdiff_t>(gap + dropped)));
}

// A file-size limit makes writes fail instead of its signal killing the
// host: each failure is reported and the host runs on.
TEST_F(HistoryFault, AFileSizeLimitIsAWriteErrorThatIsReported) {
  start_host(Json::Value(Json::objectValue), {"--trace", "trace.jsonl"});
  limit_file_size(1);
  ASSERT_TRUE(host->wait_for_error("cannot write the trace ", 30s)) << host->err();
  EXPECT_TRUE(host->wait_for_error("trace.jsonl: File too large; it ends here", 1s));
  ASSERT_TRUE(more_rounds(2)) << host->err();
  host->send(SIGTERM);
  EXPECT_EQ(host->wait(30s), 1) << host->err();
  EXPECT_NE(host->err().find("history database refuses writes: "), std::string::npos);
  EXPECT_NE(host->err().find(" of history were never stored"), std::string::npos);
}

// Whatever the umask, nobody but the owner may write what the host creates,
// and only its group may read it.
TEST_F(Ryvhost, FilesTheHostCreatesAreOpenToItsOwnerAndGroupOnlyWhateverTheUmask) {
  const fs::path config = write_config({unit("ups-1", 1, start_sim(kScenario))});
  ChildProcess host({RYVHOST_PATH, "run", "--lines", "--config", config.string(), "--trace",
                     "trace.jsonl", "--device-log", "device.log"},
                    dir, [] { ::umask(0); });
  ASSERT_TRUE(host.wait_for_line(" ups-1 round 2:", 30s)) << host.out() << host.err();
  for (const char* name : {"history.db", "history.db-wal", "history.db-shm", "history.db.lock",
                           "trace.jsonl", "device.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777 & ~0640U, 0U) << name << " has mode " << std::oct << st.st_mode;
  }
  host.send(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.err();
}

// A second host on a line or a database that a running host uses is
// refused with a message; the first goes on undisturbed, and reports still
// read the database.
TEST_F(Ryvhost, ASecondHostOnTheSameLineOrTheSameDatabaseIsRefused) {
  const std::string port = start_sim(kScenario);
  const fs::path config = write_config({unit("ups-1", 1, port)});
  const std::string db = (dir / "history.db").string();
  ChildProcess first({RYVHOST_PATH, "run", "--lines", "--config", config.string()}, dir);
  ASSERT_TRUE(first.wait_for_line(" ups-1 round 2:", 30s)) << first.out() << first.err();

  const Result same_line = run(
      {"run", "--config", config.string(), "--db", (dir / "other.db").string(), "--rounds", "2"});
  EXPECT_EQ(same_line.status, 1) << same_line.err;
  // The device says why; the host that the link is down.
  const std::string device_lines = read_text(dir / "other-device.log");
  EXPECT_NE(device_lines.find(" ups-1: port " + port + ": is in use by another process"),
            std::string::npos)
      << device_lines;
  EXPECT_NE(same_line.err.find("ups-1 (data id 1): link down: "), std::string::npos)
      << same_line.err;
  const Result same_db = run({"run", "--config", config.string(), "--rounds", "2"});
  EXPECT_EQ(same_db.status, 2) << same_db.err;
  EXPECT_NE(same_db.err.find("history database " + db +
                             ": in use by another process, which holds " + db + ".lock"),
            std::string::npos)
      << same_db.err;
  EXPECT_FALSE(report("history", "ups-1", 10).empty());

  first.send(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.err();
  EXPECT_EQ(first.err().find("link down"), std::string::npos) << first.err();
}

// A unit behind a real serial device server (ser2net, raw TCP): its rounds
// are stored; the server going away raises the link alarm after
// comm_alarm_rounds failed rounds, and coming back on the same port clears
// it.
TEST_F(Ryvhost, AUnitBehindADeviceServerGoesDownAndUpWithTheServer) {
  const std::string tty = start_sim(kScenario);
  const int port = ryv::testing::free_loopback_port();
  ryv::testing::DeviceServer server(dir, "tcp", tty, port);
  ASSERT_TRUE(ryv::testing::accepts(port, 5s)) << server.errors();
  const fs::path config =
      write_config({unit("ups-1", 1, "tcp://127.0.0.1:" + std::to_string(port))}, 2);
  ChildProcess host({RYVHOST_PATH, "run", "--lines", "--config", config.string()}, dir);
  ASSERT_TRUE(host.wait_for_line(" ups-1 round 2:", 30s)) << host.out() << host.err();
  // Connecting takes a moment: the first round waits for it, and fails not.
  EXPECT_EQ(host.err().find("link down"), std::string::npos) << host.err();

  server.stop();
  ASSERT_TRUE(host.wait_for_line(" ups-1 alarm raised ryvhost.link", 30s)) << host.err();
  server.start();
  ASSERT_TRUE(host.wait_for_line(" ups-1 alarm cleared ryvhost.link", 30s)) << host.err();
  ASSERT_TRUE(host.wait_for_line(" ups-1 round ", 30s)) << host.out();
  host.send(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.err();

  const Json::Value alarms = report("alarms", "ups-1", 10);
  EXPECT_TRUE(alarms["active"].empty()) << alarms;
  std::vector<std::string> link_events;
  for (const Json::Value& e : alarms["events"])
    if (e["alarm_id"] == "HOST-LINK") link_events.push_back(e["event"].asString());
  EXPECT_EQ(link_events.size(), 2U) << alarms;
  EXPECT_FALSE(report("history", "ups-1", 10).empty());
}

// The built-in simulator serves a raw TCP port when asked, and the unit is
// pointed at it.
TEST_F(Ryvhost, TheBuiltInSimulatorCanServeATcpPort) {
  Json::Value u = unit("ups-1", 1, "");
  u["settings"]["transport"].removeMember("port");
  u["simulator"]["line"] = "tcp";
  u["simulator"]["pace"] = false;
  const fs::path config = write_config({u});
  const Result r = run({"run", "--lines", "--config", config.string(), "--rounds", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(host_lines(r.out, " ups-1 round ").size(), 2U) << r.out;
  EXPECT_EQ(r.err.find("link down"), std::string::npos) << r.err;

  u["simulator"]["line"] = "serial";
  const Result bad = run({"run", "--config", write_config({u}).string(), "--rounds", "1"});
  EXPECT_EQ(bad.status, 2) << bad.err;
  EXPECT_NE(bad.err.find("units[0].simulator.line: must be \"pty\" or \"tcp\""), std::string::npos)
      << bad.err;
}

// The built-in simulator's "scenario" may name a built-in one; left out, it
// is "usual". A name it does not have is refused with the names it has.
TEST_F(Ryvhost, TheBuiltInSimulatorTakesABuiltInScenarioByName) {
  const struct {
    const char* scenario;  // nullptr: left out
    const char* says;      // of round 3 on stdout, or on stderr when refused
    int status = 0;
  } rows[] = {
      {nullptr, " ups-1 round 3: in_va=220.2V "},
      {"usual", " ups-1 round 3: in_va=220.2V "},
      {"distinct", " ups-1 round 3: in_va=222V "},
      {"steady",
       "units[0].simulator.scenario: scenario \"steady\": no such built-in scenario (built-in: "
       "usual, distinct)",
       2},
  };
  for (const auto& row : rows) {
    Json::Value u = unit("ups-1", 1, "");
    u["settings"]["transport"].removeMember("port");
    u["simulator"]["pace"] = false;
    if (row.scenario != nullptr) u["simulator"]["scenario"] = row.scenario;
    const Result r =
        run({"run", "--lines", "--config", write_config({u}).string(), "--rounds", "3"});
    const char* what = row.scenario == nullptr ? "left out" : row.scenario;
    EXPECT_EQ(r.status, row.status) << what << ": " << r.err;
    EXPECT_NE((row.status == 0 ? r.out : r.err).find(row.says), std::string::npos)
        << what << ": " << r.out << r.err;
  }
}

// SIGHUP (logrotate moved the files away, or the terminal closed) reopens
// the trace and the device log at their paths, and the host goes on.
TEST_F(Ryvhost, SighupReopensTheTraceAndTheDeviceLogAndTheHostGoesOn) {
  const fs::path config = write_config({unit("ups-1", 1, start_sim(kScenario))});
  ChildProcess host({RYVHOST_PATH, "run", "--lines", "--config", config.string(), "--trace",
                     "trace.jsonl", "--device-log", "device.log"},
                    dir);
  ASSERT_TRUE(host.wait_for_line(" ups-1 round 2:", 30s)) << host.out() << host.err();
  for (const char* name : {"trace.jsonl", "device.log"})
    fs::rename(dir / name, dir / (std::string(name) + ".1"));
  host.send(SIGHUP);
  ASSERT_TRUE(host.wait_for_error("SIGHUP: reopened the trace ", 30s)) << host.err();
  ASSERT_TRUE(host.wait_for_line(" ups-1 round ", 30s)) << host.err();
  ASSERT_TRUE(host.wait_for_line(" ups-1 round ", 30s)) << host.err();
  host.send(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.err();
  for (const char* name : {"trace.jsonl", "device.log", "trace.jsonl.1", "device.log.1"})
    EXPECT_GT(fs::file_size(dir / name), 0U) << name;
  std::ifstream trace(dir / "trace.jsonl");
  for (std::string line; std::getline(trace, line);)
    EXPECT_TRUE(parse(line).isMember("op")) << line;  // whole lines only
}

TEST_F(Ryvhost, SigtermEndsTheRunCleanlyWithEverythingWritten) {
  const fs::path config = write_config({unit("ups-1", 1, start_sim(kScenario))});
  ChildProcess host({RYVHOST_PATH, "run", "--config", config.string()}, dir);
  ASSERT_TRUE(host.wait_for_line(" ups-1 round 2:", 30s)) << host.out() << host.err();
  host.send(SIGTERM);
  EXPECT_EQ(host.wait(30s), 0) << host.err();
  EXPECT_NE(host.err().find("stopped by signal"), std::string::npos) << host.err();
  EXPECT_EQ(report("history", "ups-1", 100).size(), host_lines(host.out(), " ups-1 round ").size());
}

}  // namespace
