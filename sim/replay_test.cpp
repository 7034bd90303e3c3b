// A recording played back: which exchange answers each command, when its
// pieces go out, and the log read as it plays, with nxr-sim itself on a
// recording far larger than what it holds.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/nxr_sim.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

std::string log_text(const std::vector<WireRecord>& records) {
  std::string text;
  for (const WireRecord& r : records) text += ryv::line::format_wire_record(r);
  return text;
}

Replay replay_of(const std::string& text, const std::string& unit = "") {
  return Replay(std::make_unique<std::istringstream>(text), unit);
}
Replay replay_of(const std::vector<WireRecord>& records, const std::string& unit = "") {
  return replay_of(log_text(records), unit);
}

// The answer's bytes ("-": none); what was reported goes to `note`, one
// line each.
std::string answer_of(Replay& replay, const std::string& command, std::string& note) {
  std::vector<std::string> notes;
  const Replay::Exchange* e = replay.answer(bytes(command).data(), command.size(), notes);
  for (const std::string& n : notes) note += n + "\n";
  if (e == nullptr) return "-";
  std::string all;
  for (const Replay::Piece& p : e->pieces) all.append(p.bytes.begin(), p.bytes.end());
  return all;
}

struct Step {
  const std::string& command;
  const char* answer;  // "-": none
  const char* note;    // "": nothing reported
};

// Plays `steps` in order on `replay`.
void play(Replay& replay, const std::vector<Step>& steps, const char* what) {
  for (const Step& s : steps) {
    std::string note;
    EXPECT_EQ(answer_of(replay, s.command, note), s.answer) << what;
    if (*s.note == '\0') {
      EXPECT_EQ(note, "") << what;
    } else {
      EXPECT_NE(note.find(s.note), std::string::npos) << what << ": " << note;
    }
  }
}

TEST(Replay, EachCommandTakesTheNextExchangeOfTheSameCommandAndWhatIsPassedOverIsReported) {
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
    Replay replay = replay_of(recording());
    play(replay, c.steps, c.what);
  }
}

// The log is read as it plays: a look-ahead of so many exchanges bounds a
// search, and what is wrong further on is reported once it is reached.
TEST(Replay, TheLogIsReadAsItPlaysAndWhatLiesAheadIsReportedWhenReached) {
  std::vector<WireRecord> long_run;
  for (int i = 0; i < 2000; ++i) {
    long_run.push_back(sent(1000 * i, k41));
    long_run.push_back(got(1000 * i + 500, "A"));
  }
  long_run.push_back(sent(5000000, k43));
  long_run.push_back(got(5000500, "B"));
  WireRecord of_ups_2 = sent(3000, k44);
  of_ups_2.unit = "ups-2";
  const struct Case {
    const char* what;
    std::string log;
    std::vector<Step> steps;
  } cases[] = {
      {"a command past the look-ahead",
       log_text(long_run),
       {{k43, "-", "is not in the recording in the 256 exchanges from line 1 on: not answered"},
        {k41, "A", ""}}},
      {"a broken line further on",
       log_text({sent(1000, k41), got(1500, "A"), sent(2000, k43), got(2100, "B")}) + "{broken\n" +
           log_text({sent(4000, k41), got(4100, "D")}),
       {{k41, "A", ""},
        {k43, "B", "line 5: not a JSON object: the recording ends there"},
        {k41, "-", "(it has ended)"}}},
      {"another unit further on, none chosen",
       log_text({sent(1000, k41), got(1500, "A"), sent(2000, k43), got(2100, "B"), of_ups_2,
                 sent(3500, k44), got(3600, "C")}),
       {{k41, "A", ""},
        {k43, "B", "line 5 is of unit \"ups-2\": only those of ups-1 are played (--unit chooses)"},
        {k44, "C", ""}}},
  };
  for (const Case& c : cases) {
    Replay replay = replay_of(c.log);
    EXPECT_LE(replay.exchanges_ahead(), 2U) << c.what << ": loading reads the first exchange only";
    play(replay, c.steps, c.what);
    EXPECT_LE(replay.exchanges_ahead(), nxr_sim::kReplayLookAhead + 1) << c.what;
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
    sim.set_replay(replay_of(log, "ups-1"), {.as_recorded = as_recorded},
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

// Each piece waits its recorded gap after the one before it (or the
// command); --max-gap cuts the longer ones, and a long wait is reported.
TEST(Replay, LongRecordedGapsAreReportedAndMaxGapCutsEveryLongerOne) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  constexpr std::int64_t kRecordedGap = (11 * 24 + 2) * 3600 * 1000000LL;  // 11 d 2 h
  const std::vector<WireRecord> log = {sent(0, k41), got(kRecordedGap, "A"),
                                       got(kRecordedGap + 30000000, "B"),
                                       got(kRecordedGap + 30100000, "C")};
  const std::string long_gap =
      "waiting 11 d 2 h to send line 2: the gap the recording holds there (--max-gap cuts such "
      "gaps)";
  const std::string thirty_s =
      "waiting 30 s to send line 3: the gap the recording holds there (--max-gap cuts such gaps)";
  const struct Case {
    const char* what;
    nxr_sim::ReplayTiming timing;
    std::vector<microseconds> at;  // when A, B and C go after the command
    std::vector<std::string> notes;
  } cases[] = {
      {"as recorded",
       {},
       {microseconds(kRecordedGap), microseconds(kRecordedGap + 30000000),
        microseconds(kRecordedGap + 30100000)},
       {long_gap, thirty_s}},
      {"cut to an hour",
       {.max_gap = hours(1)},
       {hours(1), hours(1) + 30s, hours(1) + 30100ms},
       {"waiting 1 h to send line 2: the recording's gap of 11 d 2 h there, cut by --max-gap",
        thirty_s}},
      {"cut to 2 s", {.max_gap = 2s}, {2s, 4s, 4100ms}, {}},
      {"fast", {.as_recorded = false}, {0s}, {}},  // all three at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Clock::time_point now{};
    nxr_sim::Simulator sim(nxr_sim::parse_scenario(nxr_sim::default_scenario_json()),
                           {.pace = false});
    sim.set_clock([&now] { return now; });
    int line[2];
    ASSERT_EQ(::pipe2(line, O_NONBLOCK | O_CLOEXEC), 0);
    sim.attach(-1, line[1]);
    std::vector<std::string> notes;
    sim.set_replay(replay_of(log), c.timing,
                   [&notes](const std::string& n) { notes.push_back(n); });
    const Clock::time_point heard = now;
    sim.receive(bytes(k41).data(), k41.size());
    EXPECT_EQ(notes, c.notes);
    for (const microseconds at : c.at) {
      EXPECT_EQ(sim.next_deadline(), heard + at);
      now = heard + at;
      sim.on_timer(now);
    }
    EXPECT_EQ(sim.pending(), 0U);
    char out[8] = {};
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(::read(line[0], out, sizeof out))), "ABC");
    ::close(line[0]);
    ::close(line[1]);
  }
}

TEST(Replay, DurationsAreReadAndWrittenInTheirUnits) {
  using std::chrono::microseconds;
  const struct {
    const char* text;
    std::optional<microseconds> value;
  } read[] = {
      {"500ms", 500ms},
      {"10s", 10s},
      {"10", 10s},
      {"1.5", 1500ms},
      {"5min", 5min},
      {"5m", 5min},
      {"2h", 2h},
      {"1d", 24h},
      {"0", 0s},
      {"", std::nullopt},
      {"s", std::nullopt},
      {"-1s", std::nullopt},
      {"1 h", std::nullopt},
      {"1.2.3", std::nullopt},
      {"2w", std::nullopt},
      {"99999999999d", std::nullopt},
  };
  for (const auto& r : read) EXPECT_EQ(nxr_sim::parse_duration(r.text), r.value) << r.text;
  const struct {
    microseconds value;
    const char* text;
  } written[] = {
      {(11 * 24 + 2) * std::chrono::hours(1), "11 d 2 h"},
      {24h, "1 d"},
      {2h + 5min, "2 h 5 min"},
      {3min + 20s, "3 min 20 s"},
      {45s, "45 s"},
      {1500ms, "1.5 s"},
      {200ms, "200 ms"},
  };
  for (const auto& w : written) EXPECT_EQ(nxr_sim::duration_text(w.value), w.text) << w.text;
}

// nxr-sim on a recording far larger than what it holds: it answers the
// first command at once, having read little of the file, and keeps little
// while it reads through the rest to the next.
TEST(ReplayProgram, ARecordingLargerThanWhatItHoldsIsPlayedAsItIsRead) {
  ryv::testing::ScratchDir dir("replay-large");
  const fs::path file = dir.path() / "large.jsonl";
  const std::string answer_a = "~20012A00E00200FD2E\r", answer_b = "~20012A00E00200FD2F\r";
  std::uintmax_t size = 0;
  {
    std::ofstream out(file, std::ios::binary);
    out << log_text({sent(1000, k41), got(1500, answer_a), sent(2000, k43)});
    // Another unit's long records before the answer to 0x43: 128 MiB of them.
    WireRecord other = got(2000, std::string(4000, 'x'));
    other.unit = "ups-2";
    const std::string line = ryv::line::format_wire_record(other);
    for (std::size_t written = 0; written < (std::size_t{128} << 20); written += line.size())
      out << line;
    out << log_text({got(9000100, answer_b), sent(9001000, k44)});
    out.close();
    size = fs::file_size(file);
  }
  ryv::testing::ChildProcess sim(
      {NXR_SIM_PATH, "--listen", "tcp:0", "--replay", file.string(), "--unit", "ups-1", "--timing",
       "fast"},
      {}, [] {
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps what is freed (256 MiB of it by default),
        // which would count as held.
        const char* options = std::getenv("ASAN_OPTIONS");
        ::setenv("ASAN_OPTIONS",
                 (std::string(options != nullptr ? options : "") + ":quarantine_size_mb=4").c_str(),
                 1);
#endif
      });
  const auto ready = sim.read_line(10s);
  ASSERT_TRUE(ready) << sim.err();
  const int port = std::stoi(ready->substr(ready->rfind(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const auto ask = [fd](const std::string& command, std::size_t expect) {
    ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    std::string got;
    pollfd p{fd, POLLIN, 0};
    while (got.size() < expect && ::poll(&p, 1, 60000) == 1) {
      char buf[256];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  };
  // What it has read of the file, and the most memory it has held.
  const auto status_field = [&sim](const char* file_name, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(sim.pid()) + "/" + file_name);
    for (std::string line; std::getline(in, line);)
      if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
    return 0ULL;
  };
  const auto read_bytes = [&] { return status_field("io", "rchar: "); };
  const auto held_bytes = [&] { return status_field("status", "VmHWM:") * 1024; };

  EXPECT_EQ(ask(k41, answer_a.size()), answer_a);
  EXPECT_LT(read_bytes(), size / 20) << "the file was read before playing";
  EXPECT_EQ(ask(k43, answer_b.size()), answer_b);
  EXPECT_GT(read_bytes(), size * 9 / 10);
  EXPECT_LT(held_bytes(), size / 4) << "it held the recording";
  ::close(fd);
  sim.send(SIGTERM);
  EXPECT_EQ(sim.wait(10s), 0) << sim.err();
}

// The wait on a long recorded gap is said on standard error; --max-gap cuts it.
TEST(ReplayProgram, ALongRecordedGapIsSaidAndMaxGapCutsIt) {
  ryv::testing::ScratchDir dir("replay-gap");
  const fs::path file = dir.path() / "gap.jsonl";
  std::ofstream(file) << log_text(
      {sent(1000, k41), got(1000 + (11 * 24 + 2) * 3600 * 1000000LL, "A")});
  const struct {
    std::vector<std::string> options;
    std::string said;  // on standard error
    int status;        // -1: still waiting, stopped by the test
  } cases[] = {
      {{},
       "nxr-sim: waiting 11 d 2 h to send line 2: the gap the recording holds there "
       "(--max-gap cuts such gaps)\n",
       -1},
      {{"--max-gap", "1h"},
       "nxr-sim: waiting 1 h to send line 2: the recording's gap of 11 d 2 h "
       "there, cut by --max-gap\n",
       -1},
      {{"--max-gap", "300ms"}, "", 0},
      {{"--max-gap", "soon"}, "\"soon\" is not a duration", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {NXR_SIM_PATH, "--stdio", "--replay", file.string()};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    SCOPED_TRACE(argv.back());
    ryv::testing::ChildProcess sim(argv, {}, {}, k41);
    if (c.status < 0) {
      EXPECT_TRUE(sim.wait_for_error(c.said, 5s)) << sim.err();
      sim.send(SIGTERM);
      EXPECT_EQ(sim.wait(5s), 0);
      EXPECT_EQ(sim.out(), "");
      continue;
    }
    EXPECT_EQ(sim.wait(5s), c.status) << sim.err();
    if (c.status == 0) {
      EXPECT_EQ(sim.out(), "A");
      EXPECT_EQ(sim.err().find("waiting"), std::string::npos) << sim.err();
    } else {
      EXPECT_NE(sim.err().find(c.said), std::string::npos) << sim.err();
    }
  }
}

}  // namespace
