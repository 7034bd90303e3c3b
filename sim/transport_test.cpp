// The real nxr.so and its transport against the simulator, over a real
// pseudo-terminal pair: whole rounds, every fault, the retry limit and a
// port that goes away and comes back.
//
// One loop drives both ends with a hand-set clock. Time jumps straight to
// the simulator's next deadline (the transport cannot time out before it);
// before it jumps to a transport deadline the line must have been quiet for
// a while, so no byte in flight is overtaken by a time-out.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pmbus_protocol.h"
#include "sim/nxr_sim.h"
#include "testing/device_server.h"
#include "testing/recording_services.h"
#include "testing/scratch_dir.h"

namespace {

using Clock = nxr_sim::Clock;
using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();
constexpr int kQuietMs = 50;

class LineServices : public ryv::testing::RecordingServices {
 public:
  void wire_frame(RyvSPDevice& /*dev*/, char direction, const unsigned char* /*bytes*/,
                  std::size_t /*n*/, const std::string& result) override {
    if (direction == '<') received.push_back(result);
  }
  void round_abandoned(RyvSPDevice& /*dev*/, const std::string& why) override {
    abandoned.push_back(why);
  }
  std::vector<std::string> received;  // decode results of the frames received
  std::vector<std::string> abandoned;
};

// How the loop reads the transport's port: whenever bytes come, or as a
// host does, only while the transport watches it (input_fd()), so that an
// answer due later is read whole when it is due.
enum class Reading { kEveryByte, kWhenDue };

// Drives a transport and a simulator until `done`; false when both ends
// fell idle first.
bool run(PMBusProtocol& dev, nxr_sim::Simulator& sim, Clock::time_point& now,
         const std::function<bool()>& done, Reading reading = Reading::kEveryByte) {
  for (int turns = 0; turns < 200000 && !done(); ++turns) {
    const auto dev_due = dev.next_deadline();
    const auto sim_due = sim.next_deadline();
    const bool sim_first = sim_due && (!dev_due || *sim_due < *dev_due);
    pollfd fds[2] = {{.fd = reading == Reading::kWhenDue ? dev.input_fd() : dev.port_fd(),
                      .events = POLLIN,
                      .revents = 0},
                     {.fd = sim.fd(), .events = POLLIN, .revents = 0}};
    if (poll(fds, 2, sim_first ? 0 : kQuietMs) > 0) {
      if (fds[0].revents != 0) dev.on_readable();
      if (fds[1].revents != 0) sim.on_readable();
      continue;
    }
    if (!dev_due && !sim_due) return false;
    now = std::max(now, sim_first ? *sim_due : *dev_due);
    dev.on_timer(now);
    sim.on_timer(now);
  }
  return done();
}

// A built-in scenario, or "alike": every entry of a table the same as the
// others, all 22 of them, and each round's tables unlike the last round's,
// so that a record mixing two rounds shows.
Json::Value scenario_json(const std::string& name) {
  if (name != "alike") return nxr_sim::builtin_scenario_json(name);
  Json::Value doc;
  for (int step = 0; step < 2; ++step) {
    Json::Value& s = doc["steps"].append(Json::Value());
    s["hold_rounds"] = 1;
    s["signals"]["in_va"] = 220 + step;
    for (unsigned e = 0; e < kNxrE1Entries; ++e)
      s["e1"][std::to_string(e)] = std::string(2 * kNxrE1EntrySize, step == 0 ? '1' : '3');
    for (unsigned e = 0; e < kNxrE2Entries; ++e)
      s["e2"][std::to_string(e)] = std::string(2 * kNxrE2EntrySize, step == 0 ? '2' : '4');
  }
  return doc;
}

class NxrOverPty : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = dlopen(NXR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    auto get_providers = reinterpret_cast<GetProviders>(dlsym(handle_, "get_providers"));
    ASSERT_NE(get_providers, nullptr);
    providers_ = get_providers();
  }
  void TearDown() override {
    close_tcp();
    device_.reset();
    providers_.clear();
    if (handle_ != nullptr) dlclose(handle_);
  }

  // A new NXR device from the module, bound to the recording host and the hand-set clock.
  void make_device() {
    auto* provider = dynamic_cast<RyvSPDeviceProvider*>(providers_.at(0).get());
    ASSERT_NE(provider, nullptr);
    device_.reset(provider->create());
    dev_ = dynamic_cast<PMBusProtocol*>(device_.get());
    ASSERT_NE(dev_, nullptr);
    dev_->set_services(&host_);
    dev_->set_clock([this] { return now_; });
  }

  // A new device on a new pty, served by a new simulator; the device's port
  // is the pty's slave, or `port` when one is given. Every table entry of
  // the "distinct" scenario differs from the others, so that an answer
  // stored in another slot shows.
  void start(nxr_sim::Options options, const std::string& port = "",
             const char* scenario = "distinct") {
    make_device();
    sim_ = std::make_unique<nxr_sim::Simulator>(nxr_sim::parse_scenario(scenario_json(scenario)),
                                                options);
    sim_->set_clock([this] { return now_; });
    pty_ = std::make_unique<nxr_sim::PtyPair>();
    sim_->attach(pty_->master(), pty_->master());
    Json::Value settings;
    settings["transport"]["port"]["device"] = port.empty() ? pty_->slave_path() : port;
    settings["transport"]["port"]["baud"] = options.baud;  // both ends at one speed
    ASSERT_TRUE(device_->InitSetting(settings));
    if (port.empty()) {
      ASSERT_TRUE(dev_->OpenPort());
    }
  }

  // A device on a raw TCP port of the loopback address, served by a new
  // simulator that takes the device's connection, and its first round;
  // true when that ended.
  bool first_round_over_tcp(const nxr_sim::Options& options, const char* scenario) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return false;
    start(options, "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port)), scenario);
    sim_->attach(-1, -1);
    pty_.reset();
    host_.clear();
    device_->RefreshStatus();  // connects, and the first command goes out once it is made
    pollfd ready{.fd = listener_, .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 5000) != 1) return false;
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (peer_ < 0) return false;
    sim_->attach(peer_, peer_);
    return run(*dev_, *sim_, now_, [this] { return !dev_->IsProcessing(); });
  }
  void close_tcp() {
    if (sim_) sim_->attach(-1, -1);
    for (int* fd : {&peer_, &listener_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // One poll round; true when it ended (completed or abandoned).
  bool round(Reading reading = Reading::kEveryByte) {
    host_.clear();
    host_.received.clear();
    host_.abandoned.clear();
    device_->RefreshStatus();
    return run(
        *dev_, *sim_, now_, [this] { return !dev_->IsProcessing(); }, reading);
  }

  // The record the round published, compared block by block with what the
  // simulator sent.
  void expect_record_is_the_truth(const std::string& what) {
    const auto published = host_.of("publish");
    ASSERT_EQ(published.size(), 1U) << what;
    const std::vector<unsigned char>& record = published[0].bytes;
    ASSERT_EQ(record.size(), sizeof(NXR_Data_t)) << what;
    EXPECT_EQ(nxr_sim::differing_block(record.data(), sim_->truth()), "") << what;
  }

  Clock::time_point now_ = Clock::time_point{} + std::chrono::hours(1);
  LineServices host_;
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
  std::unique_ptr<RyvSPDevice> device_;
  PMBusProtocol* dev_ = nullptr;
  std::unique_ptr<nxr_sim::Simulator> sim_;
  std::unique_ptr<nxr_sim::PtyPair> pty_;
  int listener_ = -1, peer_ = -1;
};

// A unit as it usually is ("usual") answers table entries alike, one after
// the other: each is this entry's answer, not the last one's again.
TEST_F(NxrOverPty, WholeRoundsStoreExactlyWhatTheUnitSent) {
  const struct {
    int size_43, size_44;
    bool pace;
    const char* scenario;
  } rows[] = {{27, 100, false, "distinct"},
              {25, 92, false, "distinct"},
              {29, 97, true, "distinct"},
              {27, 100, false, "usual"},
              {27, 100, true, "usual"}};
  for (const auto& row : rows) {
    const std::string what = std::string(row.scenario) + ", 0x43 " + std::to_string(row.size_43) +
                             ", 0x44 " + std::to_string(row.size_44) + (row.pace ? ", paced" : "");
    start({.pace = row.pace, .size_43 = row.size_43, .size_44 = row.size_44}, "", row.scenario);
    // Both built-ins move on every second round: the third differs.
    for (int k = 0; k < 3; ++k) {
      ASSERT_TRUE(round()) << what;
      expect_record_is_the_truth(what + ", round " + std::to_string(k + 1));
      EXPECT_EQ(host_.of("command").size(), 25U) << what;
      EXPECT_EQ(host_.of("reset").size(), 1U) << what;
    }
    EXPECT_EQ(dev_->counters().repeats, 0U) << what;
    EXPECT_EQ(dev_->counters().answers, 75U) << what;
  }
}

// Each fault on the largest answer (0x44) and inside a series (0xE1 entry 3,
// where an answer taken one slot late would not change the length). The
// unit answers every copy of a command, so a repeat sent while an earlier
// copy's answer may still come would shift the series.
TEST_F(NxrOverPty, EveryFaultIsOvercomeWithinTheRoundAndNoAnswerLandsInAnotherSlot) {
  using nxr_sim::Fault;
  const struct {
    Fault fault;
    const char* seen;  // what the transport made of the first frame after the command
    unsigned long repeats;
    const char* then = nullptr;  // and of the frame after that
  } rows[] = {
      {Fault::kNoAnswer, nullptr, 1},
      {Fault::kBadChecksum, "frame checksum wrong", 1},
      {Fault::kBadLengthChecksum, "length checksum wrong", 1},
      {Fault::kBadLength, "shorter than its length", 1},
      {Fault::kRtnError, "RTN 0x02", 1},
      {Fault::kWrongAddress, "answer of address 0x02 CID1 0x2A", 1},
      {Fault::kNoise, "ok", 0},
      {Fault::kSplit, "ok", 0},
      {Fault::kSlowBytes, "gap time-out", 1},
      // Past the time-out and the quiet wait: the repeat is out, and both
      // answers come; the second is dropped.
      {Fault::kDelayed, "ok", 1, "duplicate"},
      // Past the time-out, inside the quiet wait: the answer of the one copy.
      {Fault::kLate, "ok", 0},
      {Fault::kDuplicate, "ok", 0, "duplicate"},
      {Fault::kStrayBurst, "shorter than its length", 0, "ok"},
      {Fault::kForeignFirst, "answer of address 0x02 CID1 0x2A", 0, "ok"},
      {Fault::kEcho, "echo", 0, "ok"},
      {Fault::kTrickle, "attempt time-out", 1},
  };
  static_assert(std::size(rows) == nxr_sim::kAllFaults.size());
  const struct {
    unsigned long answer;
    const char* name;
  } places[] = {{3, "0x44"}, {7, "0xE1 entry 3"}};
  for (const auto& place : places) {
    for (const auto& row : rows) {
      const std::string what = std::string(nxr_sim::fault_name(row.fault)) + " on " + place.name;
      nxr_sim::Options options;
      options.fault_at[place.answer] = row.fault;
      start(options);
      ASSERT_TRUE(round()) << what;
      expect_record_is_the_truth(what);
      EXPECT_EQ(dev_->counters().repeats, row.repeats) << what;
      EXPECT_EQ(dev_->fail_count, 0) << what;
      EXPECT_TRUE(host_.abandoned.empty()) << what;
      const std::size_t at = place.answer - 1;
      ASSERT_GT(host_.received.size(), at + 1) << what;
      if (row.seen != nullptr) {
        EXPECT_EQ(host_.received[at], row.seen) << what;
      } else {
        EXPECT_EQ(dev_->counters().timeouts, 1U) << what;
      }
      if (row.then != nullptr) {
        EXPECT_EQ(host_.received[at + 1], row.then) << what;
      }
      EXPECT_EQ(sim_->counters().faults, 1U) << what;
      // Nothing of the fault is left on the line for the next round.
      ASSERT_TRUE(round()) << what;
      expect_record_is_the_truth(what + ", the round after");
      EXPECT_EQ(dev_->counters().repeats, row.repeats) << what;
    }
  }
}

// Each fault on a table entry alike the one before (answer 9 of the
// second round, once the unit's tables are known): overcome as on an entry
// unlike it (the same in the "distinct" scenario), at no more cost.
TEST_F(NxrOverPty, EveryFaultOnAnEntryAlikeTheOneBeforeIsOvercomeAtNoMoreCost) {
  for (const nxr_sim::Fault fault : nxr_sim::kAllFaults) {
    std::map<std::string, Clock::duration> took;
    for (const char* scenario : {"distinct", "usual"}) {
      const std::string what = std::string(nxr_sim::fault_name(fault)) + ", " + scenario;
      nxr_sim::Options options;
      options.fault_at[25 + 9] = fault;  // 0xE1 entry 5
      start(options, "", scenario);
      ASSERT_TRUE(round()) << what;
      const Clock::time_point began = now_;
      ASSERT_TRUE(round()) << what;
      took[scenario] = now_ - began;
      expect_record_is_the_truth(what);
      EXPECT_EQ(dev_->fail_count, 0) << what;
      EXPECT_TRUE(host_.abandoned.empty()) << what;
      EXPECT_EQ(sim_->counters().faults, 1U) << what;
    }
    EXPECT_LE(took["usual"], took["distinct"] + std::chrono::milliseconds(5))
        << nxr_sim::fault_name(fault);
  }
}

// An answer sent twice, its copy right behind it or a little later, and
// the next command's answer late, delayed past the repeat, or missing:
// nothing shows behind the copy where the next answer would have, and a
// copy taken for that answer would shift the rest of the table. Once the
// unit's tables are known (the fourth round, read as a host reads), the
// copy is told by what the next command answered before: an entry unlike
// the one before it, or one alike it, where taking the copy stores the
// same bytes.
TEST_F(NxrOverPty, ACopyOfAnAnswerFollowedByALateOrMissingAnswerLandsInNoSlot) {
  using nxr_sim::Fault;
  constexpr unsigned long kRound4 = 3 * 25;
  const struct {
    const char* scenario;
    int gap_ms;
  } copies[] = {{"distinct", 0}, {"distinct", 3}, {"usual", 3}};
  for (const auto& copy : copies) {
    for (const Fault next : {Fault::kLate, Fault::kDelayed, Fault::kNoAnswer}) {
      const std::string what = std::string(copy.scenario) + ", copy " +
                               std::to_string(copy.gap_ms) + " ms behind, then " +
                               nxr_sim::fault_name(next);
      nxr_sim::Options options;
      options.duplicate_gap_ms = copy.gap_ms;
      options.fault_at[kRound4 + 9] = Fault::kDuplicate;  // 0xE1 entry 5
      options.fault_at[kRound4 + 10] = next;              // 0xE1 entry 6
      start(options, "", copy.scenario);
      for (int k = 1; k <= 4; ++k) {
        ASSERT_TRUE(round(k == 4 ? Reading::kWhenDue : Reading::kEveryByte)) << what;
        expect_record_is_the_truth(what + ", round " + std::to_string(k));
      }
      EXPECT_EQ(dev_->fail_count, 0) << what;
    }
  }
}

TEST_F(NxrOverPty, PastTheRetryLimitTheRoundIsGivenUpAndTheNextOneStartsAfresh) {
  start({});
  sim_->inject(nxr_sim::Fault::kNoAnswer, 2);
  sim_->inject(nxr_sim::Fault::kBadChecksum, 2);  // four failed attempts: the limit is 3 repeats
  ASSERT_TRUE(round());
  EXPECT_EQ(dev_->fail_count, 1);
  EXPECT_EQ(host_.abandoned,
            std::vector<std::string>{"command 0x2A 0x41: frame checksum wrong after 4 attempts"});
  EXPECT_TRUE(host_.of("publish").empty());

  ASSERT_TRUE(round());
  expect_record_is_the_truth("the round after");
  EXPECT_EQ(dev_->fail_count, 0);
}

// The same over a device server's raw TCP port (tcp://): the test listens
// on a free loopback port and hands the connection to the simulator.
TEST_F(NxrOverPty, RoundsOverARawTcpPortAreTheTruthToo) {
  ASSERT_TRUE(first_round_over_tcp({}, "distinct"));
  expect_record_is_the_truth("first round");
  ASSERT_TRUE(round());
  expect_record_is_the_truth("second round");
  EXPECT_EQ(dev_->fail_count, 0);
}

// A table whose 22 entries are all alike, on a clean line: each entry's
// answer is taken as the entry's, none twice, and once the tables are known
// (after the first round) a round takes no longer than one whose entries
// all differ, on a paced line, an unpaced one and over TCP alike.
TEST_F(NxrOverPty, TablesWhoseEntriesAreAllAlikePollAsFastAsOthers) {
  const struct {
    const char* name;
    int baud;
    bool pace;
    bool tcp;
  } lines[] = {
      {"pty paced at 9600", 9600, true, false},
      {"pty unpaced at 115200", 115200, false, false},
      {"tcp, paced at 9600", 9600, true, true},
  };
  for (const auto& line : lines) {
    std::map<std::string, Clock::duration> took;
    for (const char* scenario : {"distinct", "alike"}) {
      const std::string what = std::string(line.name) + ", " + scenario;
      nxr_sim::Options options;
      options.baud = line.baud;
      options.pace = line.pace;
      if (line.tcp) {
        ASSERT_TRUE(first_round_over_tcp(options, scenario)) << what;
      } else {
        start(options, "", scenario);
        ASSERT_TRUE(round()) << what;
      }
      expect_record_is_the_truth(what + ", round 1");
      const Clock::time_point began = now_;
      for (int k = 2; k <= 3; ++k) {
        ASSERT_TRUE(round()) << what;
        expect_record_is_the_truth(what + ", round " + std::to_string(k));
      }
      const PMBusProtocol::Counters& counters = dev_->counters();
      EXPECT_EQ(counters.answers, 75U) << what;
      EXPECT_EQ(dev_->fail_count, 0) << what;
      // Over TCP on a busy machine the loopback may hold bytes longer than
      // the loop's quiet wait, and the hand-set clock then runs a time-out
      // and a repeat: that round's time and copies tell nothing here.
      if (counters.repeats == 0) {
        EXPECT_EQ(counters.duplicates + counters.stray, 0U) << what;
        took[scenario] = now_ - began;
      }
      close_tcp();
    }
    if (took.size() == 2) {
      EXPECT_LE(took["alike"], took["distinct"] + std::chrono::milliseconds(10)) << line.name;
    }
  }
}

TEST_F(NxrOverPty, APortThatGoesAwayIsReopenedWhenItComesBack) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("nxr-port-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path link = dir / "ttyUPS";
  start({}, link.string());
  std::filesystem::create_symlink(pty_->slave_path(), link);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(round());
  expect_record_is_the_truth("before");

  // Unplugged: the device node and its name go.
  pty_->close();
  sim_->attach(-1, -1);
  std::filesystem::remove(link);
  ASSERT_TRUE(round());
  EXPECT_EQ(dev_->fail_count, 1);
  EXPECT_EQ(dev_->port_fd(), -1);
  ASSERT_EQ(host_.abandoned.size(), 1U);

  // Plugged back, under the same name.
  pty_ = std::make_unique<nxr_sim::PtyPair>();
  sim_->attach(pty_->master(), pty_->master());
  std::filesystem::create_symlink(pty_->slave_path(), link);
  ASSERT_TRUE(round());
  expect_record_is_the_truth("after");
  EXPECT_EQ(dev_->fail_count, 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::filesystem::remove_all(dir);
  // Lost once, with the path and the cause; found again once.
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("port " + link.string() + ": ", 0) == 0) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2U) << log;
  EXPECT_EQ(lines[0], "port " + link.string() + ": write: Input/output error");
  EXPECT_EQ(lines[1], "port " + link.string() + ": reopened");
}

// The speed a pseudo-terminal is set to, read at its master.
speed_t pty_speed(int master) {
  termios t{};
  ::tcgetattr(master, &t);
  return ::cfgetospeed(&t);
}

// Rounds through ser2net, on a raw TCP port and with RFC 2217: every
// record is the simulator's truth, line noise with 0xFF in it costing
// nothing; over RFC 2217 the host's baud rate reaches the serial port; ser2net stopped fails the
// rounds, started again on the same port they complete again, the port reopened.
class ThroughADeviceServer : public NxrOverPty,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ThroughADeviceServer, RoundsAreTheTruthAndSurviveTheServerGoingAway) {
  const bool rfc2217 = std::string(GetParam()) == "rfc2217";
  const ryv::testing::ScratchDir dir("ser2net");
  const int port = ryv::testing::free_loopback_port();
  const std::string path =
      (rfc2217 ? "rfc2217://127.0.0.1:" : "tcp://127.0.0.1:") + std::to_string(port);
  nxr_sim::Options options;
  options.pace = false;
  // Line noise before answers holds 0xFF, which RFC 2217 carries as IAC IAC;
  // one read as a Telnet command would take the start mark behind it.
  options.fault_rate = 0.5;
  options.rate_faults = {nxr_sim::Fault::kNoise};
  start(options, path);
  if (rfc2217) {
    Json::Value settings;
    settings["transport"]["port"]["device"] = path;
    settings["transport"]["port"]["baud"] = 19200;
    ASSERT_TRUE(device_->InitSetting(settings));
  }
  dev_->set_clock(nullptr);  // ser2net keeps real time, so do both ends here
  sim_->set_clock(nullptr);
  ryv::testing::DeviceServer server(dir.path(), rfc2217 ? "telnet(rfc2217),tcp" : "tcp",
                                    pty_->slave_path(), port);
  ASSERT_TRUE(ryv::testing::accepts(port, std::chrono::seconds(5))) << server.errors();

  // One round in real time; true when it completed.
  const auto real_round = [this] {
    host_.clear();
    host_.abandoned.clear();
    device_->RefreshStatus();
    const auto give_up = Clock::now() + std::chrono::seconds(30);
    while (dev_->IsProcessing() && Clock::now() < give_up) {
      pollfd fds[2] = {{.fd = dev_->input_fd(), .events = POLLIN, .revents = 0},
                       {.fd = sim_->fd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, 5) > 0) {
        if (fds[0].revents != 0) dev_->on_readable();
        if (fds[1].revents != 0) sim_->on_readable();
      }
      dev_->on_timer(Clock::now());
      sim_->on_timer(Clock::now());
    }
    return host_.abandoned.empty() && !dev_->IsProcessing();
  };
  ::testing::internal::CaptureStderr();
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(real_round()) << k << ": " << server.errors();
    expect_record_is_the_truth("round " + std::to_string(k));
  }
  EXPECT_EQ(dev_->fail_count, 0);
  EXPECT_GT(sim_->counters().faults, 10U);
  EXPECT_EQ(dev_->counters().repeats, 0U);
  EXPECT_EQ(dev_->counters().bad_frames, 0U);
  EXPECT_EQ(pty_speed(pty_->master()), rfc2217 ? B19200 : B9600);

  server.stop();
  EXPECT_FALSE(real_round());
  EXPECT_FALSE(real_round());
  EXPECT_GE(dev_->fail_count, 1);

  server.start();
  ASSERT_TRUE(ryv::testing::accepts(port, std::chrono::seconds(5))) << server.errors();
  bool completed = false;
  for (int k = 0; k < 3 && !completed; ++k) completed = real_round();
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(completed) << log;
  expect_record_is_the_truth("after the server came back");
  EXPECT_EQ(dev_->fail_count, 0);
  EXPECT_NE(log.find("port " + path + ": reopened"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(RawAndRfc2217, ThroughADeviceServer, ::testing::Values("raw", "rfc2217"));

// The program itself, on a pseudo-terminal and on a TCP port, raw and with
// RFC 2217 (as device servers offer): says where, answers rounds (two
// clients in turn over TCP), stops on SIGTERM with status 0.
TEST_F(NxrOverPty, TheProgramServesAPseudoTerminalOrATcpPortUntilTerminated) {
  const struct {
    std::vector<std::string> args;
    std::string ready_starts;  // of the readiness line
    std::string port_prefix;   // of the device's port, before the line's rest
    int clients;
  } rows[] = {
      {{"--no-pace"}, "/dev/", "", 1},
      {{"--no-pace", "--listen", "tcp:0"}, "tcp:127.0.0.1:", "tcp://", 2},
      {{"--no-pace", "--listen", "rfc2217:0"}, "rfc2217:127.0.0.1:", "rfc2217://", 2},
  };
  for (const auto& row : rows) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv{const_cast<char*>(NXR_SIM_PATH)};
      for (const std::string& arg : row.args) argv.push_back(const_cast<char*>(arg.c_str()));
      argv.push_back(nullptr);
      execv(NXR_SIM_PATH, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string ready;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') ready += c;  // the readiness line
    close(out[0]);
    ASSERT_EQ(ready.rfind(row.ready_starts, 0), 0U) << ready;
    const std::string port =
        row.port_prefix.empty() ? ready : row.port_prefix + ready.substr(ready.find(':') + 1);

    for (int k = 0; k < row.clients; ++k) {
      make_device();
      Json::Value settings;
      settings["transport"]["port"]["device"] = port;
      ASSERT_TRUE(device_->InitSetting(settings));
      dev_->set_clock(nullptr);  // the program keeps real time
      host_.clear();
      device_->RefreshStatus();
      const auto give_up = Clock::now() + std::chrono::seconds(20);
      while (dev_->IsProcessing() && Clock::now() < give_up) {
        pollfd fd{.fd = dev_->input_fd(), .events = POLLIN, .revents = 0};
        if (poll(&fd, 1, 5) > 0) dev_->on_readable();
        dev_->on_timer(Clock::now());
      }
      EXPECT_EQ(host_.of("publish").size(), 1U) << port;
      EXPECT_EQ(dev_->fail_count, 0) << port;
      device_.reset();  // closes the port: the next client may come
    }

    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

}  // namespace
