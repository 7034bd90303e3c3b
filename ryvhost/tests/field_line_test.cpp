// The field line: a unit's line recorded at the site (ryvhost run
// --wire-log), played back at the desk (nxr-sim --replay) into a second
// host, which stores and sees what the first did.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "line/wire_log.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/history/sqlite_db.h"
#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::line::WireRecord;
using ryv::testing::ChildProcess;

// The transport's timing, with room for a loaded machine between the
// faults' times and the limits they are meant to fall on either side of.
constexpr int kTimeoutMs = 500;
constexpr int kQuietMs = 300;
constexpr int kGapMs = 200;

// The round stamp (NXR_Data_t::round_stamp) is the host's own clock.
constexpr std::size_t kRoundStamp = 1634;
constexpr std::size_t kRoundStampSize = 7;

std::vector<WireRecord> read_log(const fs::path& file) {
  std::ifstream in(file);
  return ryv::line::parse_wire_log(in);
}

std::vector<std::string> accepted_frames(const std::vector<WireRecord>& log) {
  std::vector<std::string> frames;
  for (const WireRecord& r : log)
    if (r.dir == '<' && r.result == "ok") frames.emplace_back(r.bytes.begin(), r.bytes.end());
  return frames;
}

// How long after the `n`th command (from 1) its accepted answer came, in ms.
long answer_after_ms(const std::vector<WireRecord>& log, int n) {
  int commands = 0;
  std::int64_t sent = -1;
  for (const WireRecord& r : log) {
    if (r.dir == '>' && ++commands == n) sent = r.t_us;
    if (sent >= 0 && r.dir == '<' && r.result == "ok")
      return static_cast<long>((r.t_us - sent) / 1000);
  }
  return -1;
}

// What a host stored, without its own times: records (their round stamp
// cleared), alarm events and analog events, in order.
struct Stored {
  std::vector<std::string> records, alarms, analogs;
};

Stored stored(const fs::path& db_file) {
  ryvhost::HistoryStore store(db_file, ryvhost::HistoryStore::Mode::read_only);
  ryvhost::Database& db = store.database();
  Stored s;
  for (const auto& record : store.records_after(std::nullopt, 0, 1000000)) {
    std::string bytes(record.bytes.begin(), record.bytes.end());
    if (bytes.size() >= kRoundStamp + kRoundStampSize)
      bytes.replace(kRoundStamp, kRoundStampSize, kRoundStampSize, '\0');
    s.records.push_back(bytes);
  }
  ryvhost::Statement alarms(db,
                            "SELECT event, signal_key, alarm_id, instance, level, first_text, "
                            "second_text FROM alarm_events ORDER BY id");
  while (alarms.step()) {
    std::string row;
    for (int c = 0; c < 7; ++c) row += alarms.column_text(c) + '|';
    s.alarms.push_back(row);
  }
  ryvhost::Statement analogs(db,
                             "SELECT kind, key, name, value, level FROM analog_events ORDER BY id");
  while (analogs.step()) {
    std::string row;
    for (int c = 0; c < 5; ++c) row += analogs.column_text(c) + '|';
    s.analogs.push_back(row);
  }
  return s;
}

class FieldLine : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& sim : sims) {
      sim->send(SIGTERM);
      sim->wait(5s);
    }
  }

  // Starts nxr-sim with `args`; its readiness line (the pty, or where it listens).
  std::string start_sim(std::vector<std::string> args) {
    args.insert(args.begin(), NXR_SIM_PATH);
    sims.push_back(std::make_unique<ChildProcess>(args));
    const auto ready = sims.back()->read_line(10s);
    EXPECT_TRUE(ready) << sims.back()->err();
    return ready.value_or("");
  }

  // The simulator of the site: a round of each step, so that the status
  // alarm is raised in round 2 and cleared in round 3 however long the
  // faults make a round.
  std::string start_site_sim(std::vector<std::string> args) {
    Json::Value scenario =
        ryv::testing::sim_scenario({{220.5, {}, 1}, {230.5, {1}, 1}, {210.5, {}, 1}});
    for (Json::Value& step : scenario["steps"]) {
      step.removeMember("hold_seconds");
      step["hold_rounds"] = 1;
    }
    const fs::path file = dir / "scenario.json";
    std::ofstream(file) << scenario;
    args.insert(args.begin(), {"--no-pace", "--scenario", file.string()});
    return start_sim(args);
  }

  // Runs a host of one unit on `port` for `rounds` rounds in `site`, with a
  // wire log; returns the log's path.
  fs::path run_host(const std::string& site, const std::string& port, int rounds) {
    const fs::path at = dir / site;
    fs::create_directories(at);
    Json::Value unit = ryv::testing::nxr_unit("ups-1", 1, NXR_MODULE_PATH);
    unit["settings"]["transport"]["answer_timeout_ms"] = kTimeoutMs;
    unit["settings"]["transport"]["quiet_ms"] = kQuietMs;
    unit["settings"]["transport"]["gap_timeout_ms"] = kGapMs;
    unit["settings"]["transport"]["port"]["baud"] = 115200;
    unit["settings"]["transport"]["port"]["device"] = port;
    const fs::path config = ryv::testing::write_site(at, {unit});
    const fs::path log = at / "wire.jsonl";
    ChildProcess host({RYVHOST_PATH, "run", "--lines", "--config", config.string(), "--rounds",
                       std::to_string(rounds), "--wire-log", log.string()},
                      at);
    EXPECT_EQ(host.wait(120s), 0) << host.err();
    return log;
  }

  void stop_sims() {
    for (auto& sim : sims) {
      sim->send(SIGTERM);
      EXPECT_EQ(sim->wait(5s), 0) << sim->err();
    }
  }

  const ryv::testing::ScratchDir scratch{"ryvhost-field-line"};
  const fs::path& dir = scratch.path();
  std::vector<std::unique_ptr<ChildProcess>> sims;
};

// Faults of every kind the line shows, some at fixed answers, some drawn;
// answer 2 comes late, inside the host's wait before a repeat, answer 38
// after it. None gives a round up, so that every round is stored, and no
// time of a fault falls within 100 ms of a limit of the transport.
const std::vector<std::string> kFaults = {
    "--fault-at",      "2:late",
    "--fault-at",      "4:noise",
    "--fault-at",      "6:bad-checksum",
    "--fault-at",      "9:duplicate",
    "--fault-at",      "12:echo",
    "--fault-at",      "15:stray-burst",
    "--fault-at",      "18:foreign-first",
    "--fault-at",      "21:trickle",
    "--fault-at",      "24:wrong-address",
    "--fault-at",      "28:split",
    "--fault-at",      "31:rtn-error",
    "--fault-at",      "34:slow-bytes",
    "--fault-at",      "38:delayed",
    "--fault-at",      "41:no-answer",
    "--fault-rate",    "0.1",
    "--faults",        "noise,split,bad-checksum,duplicate,stray-burst",
    "--seed",          "11",
    "--late-ms",       "650",
    "--delay-ms",      "1200",
    "--slow-bytes",    "2",
    "--slow-byte-ms",  "300",
    "--trickle-ms",    "50",
    "--trickle-chars", "6"};

TEST_F(FieldLine, AReplayedRecordingStoresAndAcceptsWhatTheSiteDid) {
  const std::string pty = start_site_sim(kFaults);
  const fs::path recording = run_host("site", pty, 3);
  stop_sims();
  sims.clear();

  const std::string desk_pty = start_sim({"--replay", recording.string()});
  const fs::path replayed = run_host("desk", desk_pty, 3);
  stop_sims();
  EXPECT_EQ(sims.back()->err().find("not in the recording:"), std::string::npos)
      << sims.back()->err();

  const auto site_log = read_log(recording), desk_log = read_log(replayed);
  const auto site_frames = accepted_frames(site_log);
  EXPECT_EQ(site_frames.size(), 3U * 25);  // every exchange of three rounds
  EXPECT_EQ(accepted_frames(desk_log), site_frames);

  const Stored site = stored(dir / "site" / "history.db"),
               desk = stored(dir / "desk" / "history.db");
  EXPECT_EQ(site.records.size(), 3U);
  EXPECT_EQ(desk.records, site.records);
  EXPECT_EQ(site.alarms.size(), 2U);  // NXR_2 raised and cleared
  EXPECT_EQ(desk.alarms, site.alarms);
  EXPECT_EQ(desk.analogs, site.analogs);

  // The noise was played too: the same stray bytes reached the second host.
  // (Bytes still on their way when the next command goes out are read or
  // dropped with the input as the moment falls, so only the first noise,
  // before an answer, is sure to show alike.)
  const auto first_stray = [](const std::vector<WireRecord>& log) {
    for (const WireRecord& r : log)
      if (r.result == ryv::line::kStray) return r.bytes;
    return std::vector<unsigned char>{};
  };
  EXPECT_FALSE(first_stray(site_log).empty());
  EXPECT_EQ(first_stray(desk_log), first_stray(site_log));
}

TEST_F(FieldLine, ALateAnswerIsPlayedLateAsRecordedAndAtOnceWhenFast) {
  const std::string pty = start_site_sim({"--fault-at", "2:late", "--late-ms", "650"});
  const fs::path recording = run_host("site", pty, 1);
  stop_sims();
  sims.clear();
  const auto site_log = read_log(recording);
  ASSERT_GE(answer_after_ms(site_log, 2), kTimeoutMs);

  struct Case {
    const char* timing;
    const char* serve;  // "" a pty, or --stdio's place taken by --listen
    bool late;
  };
  const Case cases[] = {
      {"as-recorded", "", true}, {"as-recorded", "tcp:0", true}, {"fast", "", false}};
  int run = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--replay", recording.string(), "--timing", c.timing};
    if (*c.serve != '\0') args.insert(args.end(), {"--listen", c.serve});
    std::string port = start_sim(args);
    if (*c.serve != '\0') port = "tcp://" + port.substr(std::string("tcp:").size());
    const auto desk_log = read_log(run_host("desk" + std::to_string(run++), port, 1));
    stop_sims();
    sims.clear();
    const long after = answer_after_ms(desk_log, 2);
    if (c.late) {
      EXPECT_GE(after, kTimeoutMs) << c.timing << " " << c.serve;
      EXPECT_LT(after, kTimeoutMs + kQuietMs) << "inside the quiet wait, as at the site";
    } else {
      EXPECT_GE(after, 0);
      EXPECT_LT(after, kTimeoutMs) << c.timing;
    }
    EXPECT_EQ(accepted_frames(desk_log), accepted_frames(site_log)) << c.timing << " " << c.serve;
  }
}

TEST_F(FieldLine, StandardInputIsAnsweredFromTheRecordingAndAnUnrecordedCommandIsReported) {
  const std::string ask_41 = "~20012A410000FDA5\r", ask_43 = "~20012A430000FDA3\r";
  const std::string answer = "~20012A00E00200FD2E\r";  // any bytes: the player does not judge them
  const fs::path file = dir / "wire.jsonl";
  {
    std::ofstream out(file);
    const auto hex = [](const std::string& s) {
      return std::vector<unsigned char>(s.begin(), s.end());
    };
    out << ryv::line::format_wire_record(
               {.t_us = 100, .unit = "u", .dir = '>', .result = "ok", .bytes = hex(ask_41)})
        << ryv::line::format_wire_record(
               {.t_us = 200, .unit = "u", .dir = '<', .result = "stray", .bytes = hex("xx")})
        << ryv::line::format_wire_record(
               {.t_us = 300, .unit = "u", .dir = '<', .result = "ok", .bytes = hex(answer)});
  }
  // The 0x43 the recording does not hold, then the 0x41 it does.
  ChildProcess sim({NXR_SIM_PATH, "--stdio", "--replay", file.string()}, {}, {}, ask_43 + ask_41);
  EXPECT_EQ(sim.wait(10s), 0) << sim.err();
  EXPECT_EQ(sim.out(), "xx" + answer);
  EXPECT_NE(sim.err().find(
                "command ~20012A430000FDA3 is not in the recording from line 1 on: not answered"),
            std::string::npos)
      << sim.err();
}

// Broken before its first exchange is whole, or unfit: refused at start.
TEST_F(FieldLine, ABrokenOrUnfitRecordingIsRefusedWithItsLine) {
  const std::string good =
      "{\"t_us\":1,\"unit\":\"ups-1\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E0D\"}\n";
  const std::string other =
      "{\"t_us\":1,\"unit\":\"ups-2\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E0D\"}\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> extra;
    const char* says;
  };
  const Case cases[] = {
      {"cut short", good + good.substr(0, 30), {}, "line 2: cut short"},
      // Further on, a broken line ends the recording once it is reached.
      {"corrupted hex",
       good + "{\"t_us\":2,\"unit\":\"ups-1\",\"dir\":\"<\",\"result\":\"ok\",\"hex\":\"7Z\"}\n",
       {},
       "line 2: \"hex\""},
      {"corrupted text", good + "{\"t_us\":2,\"uni\x01t\"\n", {}, "line 2: not a JSON object"},
      {"empty", "", {}, "holds no records"},
      {"two units, none chosen", good + other, {}, "choose one with --unit"},
      {"a unit it does not hold", good, {"--unit", "ups-9"}, "no unit \"ups-9\""},
      {"nothing sent",
       "{\"t_us\":1,\"unit\":\"ups-1\",\"dir\":\"<\",\"result\":\"stray\",\"hex\":\"00\"}\n",
       {},
       "no command"},
  };
  for (const Case& c : cases) {
    const fs::path file = dir / "bad.jsonl";
    std::ofstream(file, std::ios::trunc) << c.text;
    std::vector<std::string> argv = {NXR_SIM_PATH, "--stdio", "--replay", file.string()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    ChildProcess sim(argv, {}, {}, std::string());
    EXPECT_EQ(sim.wait(10s), 2) << c.what;
    EXPECT_NE(sim.err().find(c.says), std::string::npos) << c.what << ": " << sim.err();
    EXPECT_EQ(sim.out(), "") << c.what;
  }
  // A second unit is chosen by name.
  const fs::path file = dir / "two.jsonl";
  std::ofstream(file) << good + other;
  ChildProcess sim({NXR_SIM_PATH, "--stdio", "--replay", file.string(), "--unit", "ups-2"}, {}, {},
                   std::string());
  EXPECT_EQ(sim.wait(10s), 0) << sim.err();
}

}  // namespace
