// A recording played back: which exchange answers each command, and when
// its pieces go out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/nxr_sim.h"

namespace {

using nxr_sim::Clock;
using nxr_sim::Replay;
using ryv::line::WireRecord;

const std::string k41 = "~20012A410000FDA5\r", k43 = "~20012A430000FDA3\r",
                  k44 = "~20012A440000FDA2\r";

std::vector<unsigned char> bytes(const std::string& s) { return {s.begin(), s.end()}; }

WireRecord sent(std::int64_t t, const std::string& command, const char* result = "ok") {
  return {.t_us = t, .unit = "ups-1", .dir = '>', .result = result, .bytes = bytes(command)};
}
WireRecord got(std::int64_t t, const std::string& what, const char* result = "ok") {
  return {.t_us = t, .unit = "ups-1", .dir = '<', .result = result, .bytes = bytes(what)};
}

// Lines 1..7: 41 (answer A), 43 (B), a 44 that never went out, 44 (C), 41 (D).
std::vector<WireRecord> recording() {
  return {
      sent(1000, k41), got(1500, "A"), sent(2000, k43), got(2100, "B"), sent(3000, k44, "not sent"),
      sent(3500, k44), got(3600, "C"), sent(4000, k41), got(4100, "D")};
}

std::string answer_of(Replay& replay, const std::string& command, std::string& note) {
  const Replay::Exchange* e = replay.answer(bytes(command).data(), command.size(), note);
  if (e == nullptr) return "-";
  std::string all;
  for (const Replay::Piece& p : e->pieces) all.append(p.bytes.begin(), p.bytes.end());
  return all;
}

TEST(Replay, EachCommandTakesTheNextExchangeOfTheSameCommandAndWhatIsPassedOverIsReported) {
  struct Step {
    const std::string& command;
    const char* answer;  // "-": none
    const char* note;    // "": nothing reported
  };
  const struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"as recorded", {{k41, "A", ""}, {k43, "B", ""}, {k44, "C", ""}, {k41, "D", ""}}},
      {"a repeat the site did not send",
       {{k41, "A", ""},
        {k41, "A", "once more than the recording holds: answered as at line 1 again"},
        {k43, "B", ""}}},
      {"a command asked out of turn",
       {{k43, "B", "1 recorded exchanges passed over"},
        {k41, "D",
         "came where the recording has ~20012A440000FDA2 (line 6): 1 "
         "recorded exchanges passed over, answered from line 8"}}},
      {"a command the rest does not hold",
       {{k44, "C", "passed over"},
        {k43, "-", "~20012A430000FDA3 is not in the recording from line 8 on"},
        {k41, "D", ""}}},
      {"past the end", {{k44, "C", "passed over"}, {k41, "D", ""}, {k43, "-", "(it has ended)"}}},
  };
  for (const Case& c : cases) {
    Replay replay(recording(), "");
    EXPECT_EQ(replay.exchanges(), 4U);
    for (const Step& s : c.steps) {
      std::string note;
      EXPECT_EQ(answer_of(replay, s.command, note), s.answer) << c.what;
      if (*s.note == '\0') {
        EXPECT_EQ(note, "") << c.what;
      } else {
        EXPECT_NE(note.find(s.note), std::string::npos) << c.what << ": " << note;
      }
    }
  }
}

TEST(Replay, PiecesGoOutAtTheirRecordedTimesAfterTheCommandOrAtOnce) {
  // An answer in two reads, the first 600 ms after the command, noise before it.
  std::vector<WireRecord> log = {sent(1000, k41), got(601000, "xx", "stray"),
                                 got(700000, "~2001", "attempt time-out")};
  log.back().parts = {{.offset = 0, .t_us = 601000}, {.offset = 3, .t_us = 700000}};
  for (const bool as_recorded : {true, false}) {
    Clock::time_point now{};
    nxr_sim::Simulator sim(nxr_sim::parse_scenario(nxr_sim::default_scenario_json()), {});
    sim.set_clock([&now] { return now; });
    std::vector<std::string> notes;
    sim.set_replay(Replay(log, "ups-1"), as_recorded,
                   [&notes](const std::string& n) { notes.push_back(n); });
    now = Clock::time_point(std::chrono::seconds(5));
    sim.receive(bytes(k41).data(), k41.size());
    EXPECT_EQ(sim.pending(), 7U);
    EXPECT_EQ(sim.next_deadline(), as_recorded ? now + std::chrono::milliseconds(600) : now);
    EXPECT_TRUE(notes.empty());
    sim.receive(bytes(k43).data(), k43.size());  // not recorded
    EXPECT_EQ(notes.size(), 1U);
    EXPECT_EQ(sim.counters().unrecorded, 1U);
    EXPECT_EQ(sim.pending(), 7U);
  }
}

}  // namespace
