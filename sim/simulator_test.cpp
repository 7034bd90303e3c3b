// The simulated UPS on its own: scenarios, answers, refusals, the data
// flag, pacing and faults. Answers are read back from a pipe and decoded.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "line/le_bytes.h"
#include "sim/nxr_sim.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"

namespace {

namespace frame = ryv::frame;
using Bytes = std::vector<unsigned char>;
using nxr_sim::Clock;
using nxr_sim::Fault;

Json::Value parse(const std::string& text) {
  Json::Value doc;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) << errors;
  return doc;
}

Bytes command(std::uint8_t cid2, const Bytes& info = {}, std::uint8_t adr = 1,
              std::uint8_t ver = 0x20, std::uint8_t cid1 = 0x2A) {
  Bytes wire;
  frame::encode({.ver = ver, .adr = adr, .cid1 = cid1, .cid2 = cid2}, info.data(), info.size(),
                wire);
  return wire;
}

// Two steps: one round, then (from the second round on) status byte 1 set.
constexpr const char* kTwoSteps = R"({"loop": false, "steps": [
  {"hold_rounds": 1, "signals": {"in_va": 220.5, "dc_v2": 27.25},
   "e1": {"3": "0102030405"}, "e2": {"10": "FFEE"}},
  {"hold_rounds": 1, "status": {"1": 240}}]})";

class Sim : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe2(line_, O_NONBLOCK | O_CLOEXEC), 0); }
  void TearDown() override {
    close(line_[0]);
    close(line_[1]);
  }
  void make(nxr_sim::Options options = {.pace = false}, const char* scenario = kTwoSteps) {
    sim_ = std::make_unique<nxr_sim::Simulator>(nxr_sim::parse_scenario(parse(scenario)), options);
    sim_->set_clock([this] { return now_; });
    sim_->attach(-1, line_[1]);
  }
  // Everything the simulator has written, decoded: "frame" entries carry the
  // decoded bytes, failures their reason.
  std::vector<Bytes> answers() {
    sim_->on_timer(now_);
    std::vector<Bytes> out;
    unsigned char bytes[4096];
    ssize_t n;
    while ((n = read(line_[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t k = 0; k < n; ++k)
        if (decoder_.push(bytes[k]) == frame::Decoder::Event::kFrame)
          out.emplace_back(decoder_.decoded(), decoder_.decoded() + decoder_.decoded_size());
    }
    return out;
  }
  std::vector<Bytes> ask(const Bytes& wire) {
    sim_->receive(wire.data(), wire.size());
    return answers();
  }

  int line_[2] = {-1, -1};
  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  std::unique_ptr<nxr_sim::Simulator> sim_;
  frame::Decoder decoder_;
};

TEST_F(Sim, AnswersEachCommandOfARoundFromTheScenario) {
  make({.pace = false, .size_43 = 29, .size_44 = 95});
  const struct {
    Bytes wire;
    std::size_t lenid;
  } rows[] = {{command(0x41), 104},
              {command(0x43), 60},
              {command(0x44), 192},
              {command(0xE1, {3}), 118},
              {command(0xE2, {10}), 150}};
  std::vector<Bytes> got;
  for (const auto& row : rows) {
    const auto a = ask(row.wire);
    ASSERT_EQ(a.size(), 1U);
    EXPECT_EQ(a[0][frame::kRtn], 0x00);
    EXPECT_EQ(a[0][frame::kCid1], 0x2A);
    EXPECT_EQ(ryv::get_le(a[0].data() + frame::kLenid, 2), row.lenid);
    got.push_back(a[0]);
  }
  constexpr std::size_t kPayload = frame::kInfo + 1;
  EXPECT_EQ(ryv::get_le_float(got[0].data() + kPayload + 0), 220.5F);
  EXPECT_EQ(ryv::get_le_float(got[0].data() + kPayload + 47), 27.25F);
  EXPECT_EQ(Bytes(got[3].begin() + kPayload, got[3].begin() + kPayload + 6),
            (Bytes{1, 2, 3, 4, 5, 0}));
  EXPECT_EQ(Bytes(got[4].begin() + kPayload, got[4].begin() + kPayload + 3),
            (Bytes{0xFF, 0xEE, 0}));

  // What a clean round must leave in the record.
  const nxr_sim::Record& truth = sim_->truth();
  EXPECT_EQ(ryv::get_le_float(truth.data() + 4), 220.5F);
  EXPECT_EQ(ryv::get_le_float(truth.data() + 51), 27.25F);
  EXPECT_EQ(truth[182 + 3 * 58], 1);
  EXPECT_EQ(truth[820 + 10 * 74], 0xFF);
  // The 0x43 answer's last two bytes land where the 0x44 answer then writes.
  EXPECT_EQ(Bytes(truth.begin() + 55, truth.begin() + 82),
            Bytes(got[1].begin() + kPayload, got[1].begin() + kPayload + 27));
  EXPECT_EQ(Bytes(truth.begin() + 82, truth.begin() + 84), (Bytes{0, 0}));
}

TEST_F(Sim, RefusesWhatAUnitCannotAnswer) {
  make();
  Bytes bad_checksum = command(0x41);
  bad_checksum[bad_checksum.size() - 2] = bad_checksum[bad_checksum.size() - 2] == '0' ? '1' : '0';
  Bytes bad_length = command(0x41);
  bad_length[frame::kPosLength] = '1';
  frame::seal(bad_length);
  const struct {
    const char* name;
    Bytes wire;
    int rtn;  // -1: no answer
  } rows[] = {
      {"unknown command", command(0x45), 0x04},
      {"another device type", command(0x41, {}, 1, 0x20, 0x40), 0x04},
      {"table without its index", command(0xE1), 0x05},
      {"index past the table", command(0xE2, {11}), 0x06},
      {"another version", command(0x41, {}, 1, 0x21), 0x01},
      {"broken checksum", bad_checksum, 0x02},
      {"broken length checksum", bad_length, 0x03},
      {"another address", command(0x41, {}, 2), -1},
  };
  for (const auto& row : rows) {
    const auto a = ask(row.wire);
    if (row.rtn < 0) {
      EXPECT_TRUE(a.empty()) << row.name;
      continue;
    }
    ASSERT_EQ(a.size(), 1U) << row.name;
    EXPECT_EQ(a[0][frame::kRtn], row.rtn) << row.name;
    EXPECT_EQ(a[0][frame::kAdr], 1) << row.name;
    EXPECT_EQ(ryv::get_le(a[0].data() + frame::kLenid, 2), 0U) << row.name;
  }
  EXPECT_EQ(sim_->counters().other_address, 1U);
  EXPECT_EQ(sim_->truth(), nxr_sim::Record{});
}

TEST_F(Sim, StepsFollowRoundsAndTheDataFlagTellsOfAStatusChange) {
  make();
  const auto flag_of = [&](std::uint8_t cid2) { return ask(command(cid2)).at(0)[frame::kInfo]; };
  EXPECT_EQ(flag_of(0x41), 0);  // round 1, step 1
  EXPECT_EQ(flag_of(0x44), 0);
  EXPECT_EQ(sim_->step_index(), 0U);
  EXPECT_EQ(flag_of(0x41), 1);  // round 2, step 2: status byte 1 changed, not yet read
  EXPECT_EQ(sim_->step_index(), 1U);
  EXPECT_EQ(flag_of(0x43), 1);
  const auto status = ask(command(0x44)).at(0);
  EXPECT_EQ(status[frame::kInfo], 1);
  EXPECT_EQ(status[frame::kInfo + 1 + 1], 240);
  EXPECT_EQ(flag_of(0x41), 0);  // read: cleared; the last step holds
  EXPECT_EQ(sim_->step_index(), 1U);
}

TEST_F(Sim, StepsHeldForSecondsEndOnTheirOwnSchedule) {
  nxr_sim::ScenarioPlayer player(nxr_sim::parse_scenario(parse(R"({"steps": [
      {"hold_seconds": 1.5}, {"hold_seconds": 1}, {"hold_rounds": 2}]})")));
  const Clock::time_point t0{};
  player.advance(t0);
  player.advance(t0 + std::chrono::milliseconds(1499));
  EXPECT_EQ(player.step_index(), 0U);
  player.advance(t0 + std::chrono::milliseconds(2600));  // past both timed steps at once
  EXPECT_EQ(player.step_index(), 2U);
  player.round_started(t0 + std::chrono::seconds(3));
  player.round_started(t0 + std::chrono::seconds(4));
  EXPECT_EQ(player.step_index(), 2U);
  player.round_started(t0 + std::chrono::seconds(5));
  EXPECT_EQ(player.step_index(), 0U);  // looped
}

TEST_F(Sim, ScenarioMistakesAreNamed) {
  const struct {
    const char* json;
    const char* message;
  } rows[] = {
      {R"({"steps": []})", "scenario: needs \"steps\", a list of at least one step"},
      {R"({"steps": [{"hold_rounds": 1}], "loop": 1})", "scenario loop: must be true or false"},
      // A misspelt "loop" would leave the scenario looping.
      {R"({"steps": [{"hold_rounds": 1}], "loops": false})",
       "scenario \"loops\": unknown member (did you mean \"loop\"?)"},
      {R"({"steps": [{"hold_rounds": 1}, 5]})", "scenario steps[1]: must be an object"},
      {R"({"steps": [{}]})", "steps[0]: needs exactly one of \"hold_rounds\" and \"hold_seconds\""},
      {R"({"steps": [{"hold_rounds": 1}, {"hold_rounds": 0}]})", "steps[1].hold_rounds: must be"},
      {R"({"steps": [{"hold_seconds": -1}]})", "steps[0].hold_seconds: must be a number above 0"},
      {R"({"steps": [{"hold_seconds": 2e7}]})", "steps[0].hold_seconds: must be at most 10000000"},
      {R"({"steps": [{"hold_rounds": 1, "signals": [220]}]})",
       "steps[0].signals: must be an object"},
      {R"({"steps": [{"hold_rounds": 1, "signal": {}}]})", "steps[0].\"signal\": unknown member"},
      {R"({"steps": [{"hold_rounds": 1, "signals": {"in_vx": 1}}]})",
       "signals.\"in_vx\": unknown member"},
      {R"({"steps": [{"hold_rounds": 1, "signals": {"in_va": "1"}}]})",
       "signals.in_va: must be a number"},
      {R"({"steps": [{"hold_rounds": 1, "status": {"100": 1}}]})",
       "status.100: is not an index 0..99"},
      {R"({"steps": [{"hold_rounds": 1, "status": {"x": 1}}]})",
       "status.x: is neither a status key (such as NXR_2) nor an index 0..99"},
      {R"({"steps": [{"hold_rounds": 1, "status": {"NXR_6": 240, "NXR_7": 241}}]})",
       "status: NXR_6 and NXR_7 are the same byte 5"},
      {R"({"steps": [{"hold_rounds": 1, "status": {"NXR_2": 240, "1": 0}}]})",
       "are the same byte 1"},
      {R"({"steps": [{"hold_rounds": 1, "status": {"5": 256}}]})",
       "status.5: must be from 0 to 255"},
      {R"({"steps": [{"hold_rounds": 1, "e1": {"11": ""}}]})", "e1.11: is not an index 0..10"},
      {R"({"steps": [{"hold_rounds": 1, "e2": {"0": "ABC"}}]})",
       "e2.0: must be a hex string of at most 74 bytes"},
      {R"({"steps": [{"hold_rounds": 1, "e1": {"0": "0G"}}]})",
       "e1.0: holds \"G\", not a hex digit"},
  };
  for (const auto& row : rows) {
    try {
      nxr_sim::parse_scenario(parse(row.json));
      ADD_FAILURE() << row.json;
    } catch (const nxr_sim::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos)
          << row.json << ": " << e.what();
    }
  }
  const std::string long_entry(2 * 59, '0');
  EXPECT_THROW(nxr_sim::parse_scenario(
                   parse(R"({"steps": [{"hold_rounds": 1, "e1": {"0": ")" + long_entry + "\"}}]}")),
               nxr_sim::ScenarioError);
}

// A scenario inside a larger document is named by its path there.
TEST_F(Sim, AScenarioInsideADocumentIsNamedByItsPathThere) {
  const Json::Value doc = parse(R"({"steps": [{"hold_rounds": 1}, {"hold_rounds": 0}]})");
  try {
    nxr_sim::read_scenario(ryv::jsonread::Field(doc, "units[2].simulator.scenario"));
    ADD_FAILURE() << "accepted";
  } catch (const ryv::jsonread::FieldError& e) {
    EXPECT_STREQ(e.what(),
                 "units[2].simulator.scenario.steps[1].hold_rounds: must be from 1 to 1000000");
  }
}

// A scenario file that cannot be used is named with the reason, whatever the
// JSON reader makes of it (it throws on nesting past its depth limit).
TEST_F(Sim, ScenarioFilesThatCannotBeReadAreNamed) {
  const ryv::testing::ScratchWorkingDir dir;
  dir.write("not-json.json", "{\"steps\": [");
  dir.write("deep.json", "{\"steps\": " + std::string(1100, '[') + std::string(1100, ']') + "}");
  const struct {
    const char* file;
    const char* message;
  } rows[] = {
      {"missing.json", "scenario missing.json: cannot be read"},
      {"not-json.json", "scenario not-json.json: not JSON"},
      {"deep.json", "scenario deep.json: not JSON"},
  };
  for (const auto& row : rows) {
    try {
      nxr_sim::load_scenario(row.file);
      ADD_FAILURE() << row.file;
    } catch (const nxr_sim::ScenarioError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos)
          << row.file << ": " << e.what();
    }
  }
}

// Both built-ins raise alarm NXR_2 in rounds 9 and 33 of 48 and clear it in
// rounds 17 and 41, no other status byte ever set. "usual" is a unit as it
// usually is: every reading within 0.2 of itself throughout, most 0xE1
// entries and every 0xE2 entry the same as the one before; "distinct"
// drifts, and no table entry is the same as another.
TEST_F(Sim, TheBuiltInScenariosRaiseAndClearTheAlarmAlikeAndDifferInTheirTables) {
  const struct {
    const char* name;
    bool steady;       // every signal within 0.2; else one moves by a volt or more
    int e1_alike_min;  // of the 10 entries that follow another, like it
    int e2_alike;
    bool all_different;  // the 22 entries
  } rows[] = {{"usual", true, 6, 10, false}, {"distinct", false, 0, 0, true}};
  for (const auto& row : rows) {
    const nxr_sim::Scenario scenario =
        nxr_sim::parse_scenario(nxr_sim::builtin_scenario_json(row.name));

    nxr_sim::ScenarioPlayer player(scenario);
    std::vector<int> raised, cleared;
    int before = 0;
    for (int round = 1; round <= 48; ++round) {
      player.round_started(Clock::time_point{});
      auto status = player.state().status;
      const int now = std::exchange(status[1], 0);
      if (now != before) (now == 240 ? raised : cleared).push_back(round);
      before = now;
      EXPECT_EQ(status, decltype(status){}) << row.name << ", round " << round;
    }
    EXPECT_EQ(raised, (std::vector<int>{9, 33})) << row.name;
    EXPECT_EQ(cleared, (std::vector<int>{17, 41})) << row.name;

    float widest = 0;
    for (std::size_t k = 0; k < nxr_sim::kSignals.size(); ++k) {
      const auto [low, high] =
          std::minmax_element(scenario.steps.begin(), scenario.steps.end(),
                              [k](const nxr_sim::Step& a, const nxr_sim::Step& b) {
                                return a.state.signals[k] < b.state.signals[k];
                              });
      widest = std::max(widest, high->state.signals[k] - low->state.signals[k]);
    }
    if (row.steady) {
      EXPECT_LE(widest, 0.2F + 1e-4F) << row.name;
    } else {
      EXPECT_GE(widest, 1.0F) << row.name;
    }

    const nxr_sim::State& tables = scenario.steps.back().state;
    EXPECT_EQ(tables.e1, scenario.steps.front().state.e1) << row.name;
    EXPECT_EQ(tables.e2, scenario.steps.front().state.e2) << row.name;
    int e1_alike = 0, e2_alike = 0;
    for (std::size_t e = 1; e < tables.e1.size(); ++e) e1_alike += tables.e1[e] == tables.e1[e - 1];
    for (std::size_t e = 1; e < tables.e2.size(); ++e) e2_alike += tables.e2[e] == tables.e2[e - 1];
    EXPECT_GE(e1_alike, row.e1_alike_min) << row.name;
    EXPECT_EQ(e2_alike, row.e2_alike) << row.name;
    std::set<Bytes> entries;
    for (const auto& entry : tables.e1) entries.emplace(entry.begin(), entry.end());
    for (const auto& entry : tables.e2) entries.emplace(entry.begin(), entry.end());
    EXPECT_EQ(entries.size() == tables.e1.size() + tables.e2.size(), row.all_different) << row.name;
  }
  EXPECT_EQ(nxr_sim::default_scenario_json(), nxr_sim::builtin_scenario_json("usual"));
  try {
    nxr_sim::builtin_scenario_json("steady");
    ADD_FAILURE() << "an unknown built-in scenario was taken";
  } catch (const nxr_sim::ScenarioError& e) {
    for (const nxr_sim::BuiltinScenario& builtin : nxr_sim::builtin_scenarios())
      EXPECT_NE(std::string(e.what()).find(builtin.name), std::string::npos) << e.what();
  }
}

TEST_F(Sim, AStatusByteIsNamedByAStatusItemsKeyOrByItsIndex) {
  const nxr_sim::Scenario scenario = nxr_sim::parse_scenario(
      parse(R"({"steps": [{"hold_rounds": 1, "status": {"NXR_2": 240, "NXR_7": 241, "60": 7}}]})"));
  const auto& status = scenario.steps[0].state.status;
  EXPECT_EQ(status[1], 240);
  EXPECT_EQ(status[5], 241);
  EXPECT_EQ(status[60], 7);
  EXPECT_EQ(nxr_sim::status_name(1), "NXR_2");
  EXPECT_EQ(nxr_sim::status_name(5), "NXR_6");  // the first of the two that read it
  EXPECT_EQ(nxr_sim::status_name(60), "60");    // no status item reads it
}

// What --print-scenario prints is the built-in scenario chosen, value for
// value, each signal as written (53.8, never 53.799999...) and status bytes
// by key; a built-in it does not have, or one with a scenario file, is a
// usage error.
TEST_F(Sim, ThePrintedScenarioReadsBackAsTheBuiltInOneChosen) {
  const struct {
    std::vector<std::string> args;
    const char* builtin;  // printed; nullptr: refused, saying `error`
    const char* error = nullptr;
  } rows[] = {
      {{"--print-scenario"}, "usual"},
      {{"--print-scenario", "--builtin", "distinct"}, "distinct"},
      {{"--builtin", "steady"}, nullptr, "steady not in {usual,distinct}"},
      {{"--builtin", "usual", "--scenario", NXR_SIM_PATH}, nullptr, "excludes"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> argv{NXR_SIM_PATH};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ryv::testing::ChildProcess p(argv);
    const std::string what = row.args.back();
    if (row.builtin == nullptr) {
      EXPECT_EQ(p.wait(std::chrono::seconds(10)), 2) << what;
      EXPECT_NE(p.err().find(row.error), std::string::npos) << what << ": " << p.err();
      continue;
    }
    ASSERT_EQ(p.wait(std::chrono::seconds(10)), 0) << what << ": " << p.err();
    const std::string& text = p.out();
    EXPECT_FALSE(std::regex_search(text, std::regex(R"([0-9]\.[0-9]*(0000|9999))"))) << text;
    EXPECT_NE(text.find("\"NXR_2\" : 240"), std::string::npos) << text;

    const nxr_sim::Scenario printed = nxr_sim::parse_scenario(parse(text));
    const nxr_sim::Scenario built_in =
        nxr_sim::parse_scenario(nxr_sim::builtin_scenario_json(row.builtin));
    EXPECT_EQ(printed.loop, built_in.loop) << what;
    ASSERT_EQ(printed.steps.size(), built_in.steps.size()) << what;
    for (std::size_t k = 0; k < printed.steps.size(); ++k) {
      const nxr_sim::Step &a = printed.steps[k], &b = built_in.steps[k];
      EXPECT_EQ(a.hold_rounds, b.hold_rounds) << what << k;
      EXPECT_EQ(a.hold_seconds, b.hold_seconds) << what << k;
      EXPECT_EQ(a.state.signals, b.state.signals) << what << k;
      EXPECT_EQ(a.state.status, b.state.status) << what << k;
      EXPECT_EQ(a.state.e1, b.state.e1) << what << k;
      EXPECT_EQ(a.state.e2, b.state.e2) << what << k;
    }
  }
}

TEST_F(Sim, PacedOutputLeavesNoFasterThanTheBaudRate) {
  make({.baud = 9600, .pace = true});  // 10 bits a byte: 1/960 s
  sim_->receive(command(0x45).data(), command(0x45).size());
  const std::size_t frame_size = sim_->pending();
  ASSERT_EQ(frame_size, 18U);
  const auto byte_time = std::chrono::nanoseconds(1000000000L / 960);
  // The answer starts once the 18 characters of the command have arrived.
  const struct {
    long byte_times;  // since the command was received
    std::size_t sent;
  } rows[] = {{0, 0}, {17, 0}, {18, 1}, {19, 2}, {27, 10}, {27, 10}, {118, 18}};
  for (const auto& row : rows) {
    sim_->on_timer(now_ + byte_time * row.byte_times);
    EXPECT_EQ(frame_size - sim_->pending(), row.sent) << row.byte_times;
  }
  EXPECT_EQ(sim_->next_deadline(), std::nullopt);
}

TEST_F(Sim, FaultsComeInjectedFirstThenByAnswerNumberThenAtTheRate) {
  nxr_sim::Options options{.pace = false};
  options.fault_at[2] = Fault::kWrongAddress;
  options.fault_rate = 1;
  options.rate_faults = {Fault::kRtnError};
  make(options);
  sim_->inject(Fault::kNoAnswer);
  EXPECT_TRUE(ask(command(0x41)).empty());                 // injected
  EXPECT_EQ(ask(command(0x41)).at(0)[frame::kAdr], 2);     // answer 2
  EXPECT_EQ(ask(command(0x41)).at(0)[frame::kRtn], 0x02);  // the rate
  EXPECT_EQ(sim_->counters().faults, 3U);
  EXPECT_EQ(sim_->truth(), nxr_sim::Record{});  // no faulted payload counts
}

TEST_F(Sim, EveryCommandIsAnsweredInTheOrderReceived) {
  make();
  sim_->inject(Fault::kDelayed);
  sim_->receive(command(0x41).data(), command(0x41).size());
  EXPECT_EQ(sim_->pending(), 122U);
  EXPECT_TRUE(ask(command(0x45)).empty());  // behind the delayed answer
  EXPECT_EQ(sim_->pending(), 122U + 18U);
  now_ += std::chrono::milliseconds(1500);
  const auto a = answers();
  ASSERT_EQ(a.size(), 2U);
  EXPECT_EQ(a[0][frame::kRtn], 0x00);
  EXPECT_EQ(a[1][frame::kRtn], 0x04);
}

// What each fault puts on the line, decoded: the frames that arrive, in
// order, and whether the answer's payload counts in the truth.
TEST_F(Sim, TheLineFaultsSendWhatTheirNamesSay) {
  const Bytes asked = command(0xE1, {3});
  const struct {
    Fault fault;
    std::vector<std::uint8_t> addresses;  // of the whole frames that arrive
    int rtn_of_first;
    std::size_t bad_frames;  // refused by a receiver
  } rows[] = {
      {Fault::kDuplicate, {1, 1}, 0x00, 0},
      {Fault::kStrayBurst, {1}, 0x00, 1},
      {Fault::kForeignFirst, {2, 1}, 0x00, 0},
      {Fault::kEcho, {1, 1}, 0xE1, 0},  // the command itself, then the answer
      {Fault::kLate, {1}, 0x00, 0},
      {Fault::kTrickle, {1}, 0x00, 0},
      {Fault::kSlowBytes, {1}, 0x00, 0},
  };
  for (const auto& row : rows) {
    make();
    sim_->inject(row.fault);
    sim_->receive(asked.data(), asked.size());
    now_ += std::chrono::seconds(10);
    std::vector<std::uint8_t> addresses;
    std::size_t bad = 0;
    int first_rtn = -1;
    sim_->on_timer(now_);
    unsigned char bytes[8192];
    ssize_t n;
    while ((n = read(line_[0], bytes, sizeof bytes)) > 0) {
      for (ssize_t k = 0; k < n; ++k) {
        const auto event = decoder_.push(bytes[k]);
        if (event == frame::Decoder::Event::kError) ++bad;
        if (event != frame::Decoder::Event::kFrame) continue;
        if (first_rtn < 0) first_rtn = decoder_.decoded()[frame::kRtn];
        addresses.push_back(decoder_.decoded()[frame::kAdr]);
      }
    }
    const char* name = nxr_sim::fault_name(row.fault);
    EXPECT_EQ(addresses, row.addresses) << name;
    EXPECT_EQ(first_rtn, row.rtn_of_first) << name;
    EXPECT_EQ(bad, row.bad_frames) << name;
    // Entry 3 of the scenario's table counts: the answer went out whole.
    EXPECT_EQ(sim_->truth()[offsetof(NXR_Data_t, table_e1) + 3 * kNxrE1EntrySize], 0x01) << name;
  }
}

TEST(SimOptions, OutOfRangeOptionsAreRefused) {
  const nxr_sim::Options bad[] = {{.size_43 = 28},  {.size_43 = 31}, {.size_44 = 91},
                                  {.size_44 = 101}, {.baud = 0},     {.fault_rate = 1.5}};
  for (const auto& options : bad) EXPECT_THROW(nxr_sim::check(options), std::invalid_argument);
}

}  // namespace
