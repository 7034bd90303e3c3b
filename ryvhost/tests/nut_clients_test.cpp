// ryvhost as a NUT server, tried with NUT's own clients (Debian's
// nut-client: upsc, upsmon) and over raw sockets: the real program, its
// built-in simulator, the plug-in; every port picked at run time on the
// loopback address.
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/http_client.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// Where Debian puts NUT's programs: upsmon is behind a wrapper that
// refuses to run unless /etc/nut/nut.conf says so.
std::string nut_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/lib/nut/", "/usr/lib/nut/", "/sbin/"})
    if (fs::exists(std::string(dir) + name) && std::string(dir) != "/sbin/")
      return std::string(dir) + name;
  return {};
}

// A connection to the server, one request line at a time, from `from`:
// every address of 127/8 is the loopback's.
class Connection {
 public:
  explicit Connection(int port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &a.sin_addr);
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    connected_ = connected_ && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // The next reply line, without its newline; nullopt at the end of the
  // connection or after `limit`.
  std::optional<std::string> line(std::chrono::milliseconds limit = 5000ms) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (const auto nl = in_.find('\n'); nl != std::string::npos) {
        std::string l = in_.substr(0, nl);
        in_.erase(0, nl + 1);
        return l;
      }
      if (!fill(until)) return std::nullopt;
    }
  }
  std::string ask(const std::string& request) {
    send(request + "\n");
    return line().value_or("<nothing>");
  }
  // True when the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (fill(until)) {
    }
    return ended_;
  }

 private:
  bool fill(Clock::time_point until) {
    if (ended_) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string in_;
};

using ryv::testing::SimStep;
using Step = SimStep;

class NutServer : public ::testing::Test {
 protected:
  void TearDown() override {
    if (host) {
      host->send(SIGTERM);
      EXPECT_EQ(host->wait(20s), 0) << host->err();
    }
  }

  static Json::Value simulated_unit(const std::string& name, int data_id,
                                    const std::vector<Step>& steps) {
    return ryv::testing::simulated_nxr_unit(name, data_id, NXR_MODULE_PATH, steps);
  }
  // A unit on a port that does not exist: its link goes down.
  Json::Value dead_unit(const std::string& name, int data_id) const {
    Json::Value u = ryv::testing::nxr_unit(name, data_id, NXR_MODULE_PATH);
    u["settings"]["transport"]["port"]["device"] = (dir.path() / "no-such-tty").string();
    return u;
  }

  // Starts ryvhost with the units and `nut` (its "listen" on a port the
  // system picks); returns the port it listens on.
  int start(const std::vector<Json::Value>& units, Json::Value nut = Json::objectValue,
            const Json::Value& hooks = Json::nullValue) {
    Json::Value listen(Json::arrayValue);
    listen.append("127.0.0.1:0");
    for (const Json::Value& more : nut["listen"]) listen.append(more);
    nut["listen"] = listen;
    Json::Value extra = site_members;
    extra["nut"] = nut;
    if (!hooks.isNull()) extra["hooks"] = hooks;
    const fs::path file = ryv::testing::write_site(dir.path(), units, extra);
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "run", "--lines", "--config", file.string()},
        dir.path());
    EXPECT_TRUE(host->wait_for_error("NUT server listening on 127.0.0.1:", 10s)) << host->err();
    return ryv::testing::port_in(host->err(), "NUT server listening on 127.0.0.1:");
  }

  // Waits until `request` gets `reply`.
  static bool eventually(int port, const std::string& request, const std::string& reply,
                         std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      Connection c(port);
      if (c.connected() && c.ask(request) == reply) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  struct Run {
    int status;
    std::string out, err;
  };
  static Run run(const std::vector<std::string>& argv) {
    ChildProcess p(argv);
    const int status = p.wait(20s);
    return {status, p.out(), p.err()};
  }

  ryv::testing::ScratchDir dir{"ryv-nut"};
  Json::Value site_members = Json::objectValue;  // what start() puts in the site besides "nut"
  std::unique_ptr<ChildProcess> host;
};

std::string shortest(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

const std::vector<Step> kSteady = {{220.1F, {}, 3600}};

// upsc's "name: value" lines; a line of another form fails the test.
std::map<std::string, std::string> upsc_variables(const std::string& out) {
  std::map<std::string, std::string> got;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    const auto colon = l.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "not a variable line of upsc: " << l;
      continue;
    }
    got[l.substr(0, colon)] = l.substr(colon + 2);
  }
  return got;
}

TEST_F(NutServer, UpscListsExactlyTheMappedVariablesWithTheSimulatorsValues) {
  const std::string upsc = nut_program("upsc");
  ASSERT_FALSE(upsc.empty()) << "upsc (Debian's nut-client) is not installed";
  const int port = start({simulated_unit("ups-1", 1, kSteady), dead_unit("ups-2", 2)});
  const std::string at = "@127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 input.voltage", "VAR ups-1 input.voltage \"220.1\""))
      << host->err();

  const Run all = run({upsc, "ups-1" + at});
  ASSERT_EQ(all.status, 0) << all.err;
  std::map<std::string, std::string> got = upsc_variables(all.out);
  // Signal i of the scenario is 220.1 + 0.25 i, as the device's float.
  const auto v = [](int i) { return shortest(static_cast<float>(220.1 + 0.25 * i)); };
  const std::map<std::string, std::string> expected = {
      {"device.type", "ups"},        {"driver.name", "ryvhost"},
      {"driver.version", "0.1.0"},   {"ups.status", "OL"},
      {"input.phases", "3"},         {"input.voltage", v(0)},
      {"input.L1-N.voltage", v(0)},  {"input.L2-N.voltage", v(1)},
      {"input.L3-N.voltage", v(2)},  {"output.phases", "3"},
      {"output.voltage", v(3)},      {"output.L1-N.voltage", v(3)},
      {"output.L2-N.voltage", v(4)}, {"output.L3-N.voltage", v(5)},
      {"output.current", v(6)},      {"output.L1.current", v(6)},
      {"output.L2.current", v(7)},   {"output.L3.current", v(8)},
      {"battery.voltage", v(9)},     {"experimental.battery.2.voltage", v(10)},
  };
  EXPECT_EQ(got, expected);

  const Run list = run({upsc, "-l", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "ups-1\nups-2\n");

  const Run one = run({upsc, "ups-1" + at, "output.L3.current"});
  EXPECT_EQ(one.out, v(8) + "\n");

  const Run unknown = run({upsc, "nope" + at});
  EXPECT_NE(unknown.status, 0);
  EXPECT_NE(unknown.err.find("Unknown UPS"), std::string::npos) << unknown.err;

  const Run stale = run({upsc, "ups-2" + at});
  EXPECT_NE(stale.status, 0);
  EXPECT_NE(stale.err.find("Data stale"), std::string::npos) << stale.err;
}

// upsmon, run in the foreground from a configuration of the test's own,
// with its notifications and its shutdown command writing to files.
class Upsmon {
 public:
  static constexpr uid_t kNobody = 65534;
  Upsmon(const fs::path& dir, const std::string& monitor) : dir_(dir) {
    fs::create_directories(dir);
    const std::string notify = (dir / "notify.sh").string();
    std::ofstream(notify) << "#!/bin/sh\necho \"$NOTIFYTYPE\" >> " << (dir / "notified").string()
                          << "\n";
    fs::permissions(notify, fs::perms::owner_all);
    std::ofstream conf(dir / "upsmon.conf");
    conf << "MONITOR " << monitor << "\n"
         << "MINSUPPLIES 1\n"
         << "SHUTDOWNCMD \"/bin/sh -c 'echo shutdown >> " << (dir / "shutdown").string() << "'\"\n"
         << "NOTIFYCMD " << notify << "\n"
         << "POLLFREQ 1\nPOLLFREQALERT 1\nHOSTSYNC 10\nDEADTIME 15\nFINALDELAY 0\n"
         << "POWERDOWNFLAG " << (dir / "killpower").string() << "\n";
    for (const char* what : {"ONLINE", "ONBATT", "LOWBATT", "FSD", "SHUTDOWN", "COMMBAD", "NOCOMM"})
      conf << "NOTIFYFLAG " << what << " EXEC\n";
    conf.close();
    fs::permissions(dir / "upsmon.conf", fs::perms::owner_read | fs::perms::owner_write);
    // As root upsmon keeps its pid file in the system's folder, where a
    // second one (or a stale file) stops it: it runs as nobody instead,
    // with everything in its folder.
    const bool root = ::geteuid() == 0;
    if (root) {
      for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
      EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
      fs::permissions(dir.parent_path(), fs::perms::others_exec, fs::perm_options::add);
    }
    const std::string config_dir = dir.string();
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{nut_program("upsmon"), "-D", "-p"}, dir, [config_dir, root] {
          ::setenv("NUT_CONFPATH", config_dir.c_str(), 1);
          ::setenv("NUT_STATEPATH", config_dir.c_str(), 1);
          ::setenv("NUT_ALTPIDPATH", config_dir.c_str(), 1);
          if (root &&
              (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            ::_exit(126);
        });
  }
  ~Upsmon() {
    process_->send(SIGTERM);
    process_->wait(5s);
  }
  Upsmon(const Upsmon&) = delete;
  Upsmon& operator=(const Upsmon&) = delete;

  // Whether its file (notified, shutdown) came to hold `text` in `limit`.
  bool wrote(const std::string& file, const std::string& text,
             std::chrono::milliseconds limit = 20s) const {
    return file_holds(dir_ / file, text, limit);
  }
  static bool file_holds(const fs::path& file, const std::string& text,
                         std::chrono::milliseconds limit = 20s) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      std::ifstream in(file);
      const std::string held((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (held.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // What it printed so far (its debugging goes to standard error).
  std::string log() const {
    process_->wait_for_error("\x01 never printed", 200ms);  // takes in what waits
    return process_->err() + process_->out();
  }

 private:
  fs::path dir_;
  std::unique_ptr<ChildProcess> process_;
};

// Names of every character NUT's clients take, listed whole; the site's
// manufacturer and model where upsc and upsstats look for them; and the
// -w of upscmd and upsrw, which switches TRACKING on before its request,
// refused for what the request asks, not for TRACKING.
TEST_F(NutServer, NamesOfEveryAllowedCharacterAndTheSitesModelReachNutsClients) {
  const std::string upsc = nut_program("upsc");
  ASSERT_FALSE(upsc.empty()) << "upsc (Debian's nut-client) is not installed";
  Json::Value hall = simulated_unit("Hall-A_1.ups", 1, kSteady);
  hall["manufacturer"] = "Ryvtek";
  hall["model"] = "NXR \"30\" kVA";
  const int port = start({hall, dead_unit("b.2", 2), dead_unit("ups_3-", 3)});
  const std::string at = "@127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(
      eventually(port, "GET VAR Hall-A_1.ups ups.status", "VAR Hall-A_1.ups ups.status \"OL\""))
      << host->err();
  EXPECT_NE(host->err().find("(try: upsc Hall-A_1.ups" + at + ")"), std::string::npos)
      << host->err();

  const Run list = run({upsc, "-l", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Hall-A_1.ups\nb.2\nups_3-\n");

  const struct {
    const char* variable;
    const char* value;
  } named[] = {
      {"ups.model", "NXR \"30\" kVA"}, {"device.model", "NXR \"30\" kVA"},
      {"device.mfr", "Ryvtek"},        {"ups.mfr", "Ryvtek"},
      {"device.type", "ups"},
  };
  for (const auto& [variable, value] : named) {
    const Run one = run({upsc, "Hall-A_1.ups" + at, variable});
    EXPECT_EQ(one.status, 0) << variable << ": " << one.err;
    EXPECT_EQ(one.out, std::string(value) + "\n") << variable;
  }
  Connection c(port);
  EXPECT_EQ(c.ask("GET TYPE Hall-A_1.ups ups.model"), "TYPE Hall-A_1.ups ups.model STRING:12");

  const std::string upscmd = nut_program("upscmd");
  const std::string upsrw = nut_program("upsrw");
  ASSERT_FALSE(upscmd.empty() || upsrw.empty()) << "upscmd, upsrw (nut-client) are not installed";
  const Run command =
      run({upscmd, "-u", "anyone", "-p", "any", "-w", "Hall-A_1.ups" + at, "beeper.enable"});
  EXPECT_NE(command.status, 0);
  EXPECT_NE(command.err.find("ERR CMD-NOT-SUPPORTED"), std::string::npos) << command.err;
  const Run write =
      run({upsrw, "-u", "anyone", "-p", "any", "-w", "-s", "ups.model=X", "Hall-A_1.ups" + at});
  EXPECT_NE(write.status, 0);
  EXPECT_NE(write.err.find("ERR READONLY"), std::string::npos) << write.err;
}

TEST_F(NutServer, UpsmonShutsDownOnALowBatteryAndASecondaryOnAForcedShutdown) {
  ASSERT_FALSE(nut_program("upsmon").empty()) << "upsmon (Debian's nut-client) is not installed";
  // ups-1: on line, mains lost (NXR_2: status byte 1), then the battery at
  // its shutdown point as well (NXR_6: status byte 5). ups-2: mains lost
  // only; a primary forces its shutdown.
  const std::vector<Step> outage = {{220.1, {}, 3}, {221.1, {1}, 4}, {222.1, {1, 5}, 3600}};
  const std::vector<Step> mains_lost = {{230.1, {}, 3}, {231.1, {1}, 3600}};
  const std::string hook = (dir.path() / "hook.sh").string();
  std::ofstream(hook)
      << "echo \"$RYV_UNIT $RYV_EVENT $RYV_KEY $RYV_ALARM_ID $RYV_LEVEL $RYV_TEXT\" >> "
      << (dir.path() / "hook.log").string() << "\n";
  Json::Value nut;
  nut["users"]["monprimary"]["password"] = "secret-1";
  nut["users"]["monprimary"]["upsmon"] = "primary";
  nut["users"]["monsecondary"]["password"] = "secret-2";
  nut["users"]["monsecondary"]["upsmon"] = "secondary";
  Json::Value hooks;
  hooks["on_alarm"].append("/bin/sh");
  hooks["on_alarm"].append(hook);
  site_members["http"]["listen"].append("127.0.0.1:0");
  const int port = start(
      {simulated_unit("ups-1", 1, outage), simulated_unit("ups-2", 2, mains_lost)}, nut, hooks);
  ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
  const int http_port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
  // The power state word the JSON API gives for a unit, as NUT's ups.status.
  const auto power_state = [&](int index) {
    const std::string body = ryv::testing::http_get(http_port, "/api/v1/units").body;
    return ryv::testing::json_of(body)["units"][index]["power_state"].asString();
  };
  const std::string at = "@127.0.0.1:" + std::to_string(port);

  const Upsmon primary(dir.path() / "primary", "ups-1" + at + " 1 monprimary secret-1 primary");
  const Upsmon secondary(dir.path() / "secondary",
                         "ups-2" + at + " 1 monsecondary secret-2 secondary");
  ASSERT_TRUE(eventually(port, "GET NUMLOGINS ups-1", "NUMLOGINS ups-1 1")) << primary.log();
  ASSERT_TRUE(eventually(port, "GET NUMLOGINS ups-2", "NUMLOGINS ups-2 1")) << secondary.log();

  EXPECT_TRUE(primary.wrote("notified", "ONBATT")) << primary.log();
  EXPECT_TRUE(primary.wrote("shutdown", "shutdown")) << primary.log();
  EXPECT_TRUE(
      eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OB LB ALARM FSD\""));

  ASSERT_TRUE(secondary.wrote("notified", "ONBATT")) << secondary.log();
  EXPECT_FALSE(secondary.wrote("shutdown", "shutdown", 1s)) << "on battery alone is no reason";
  EXPECT_EQ(power_state(1), "on battery");
  Connection as_primary(port);
  EXPECT_EQ(as_primary.ask("USERNAME monprimary"), "OK");
  EXPECT_EQ(as_primary.ask("PASSWORD secret-1"), "OK");
  EXPECT_EQ(as_primary.ask("FSD ups-2"), "OK FSD-SET");
  EXPECT_TRUE(secondary.wrote("notified", "FSD")) << secondary.log();
  EXPECT_TRUE(secondary.wrote("shutdown", "shutdown")) << secondary.log();
  EXPECT_EQ(power_state(1), "forced shutdown");

  for (const char* event : {"ups-1 raised NXR_2 2A2417001 1 主路电压异常",
                            "ups-1 raised NXR_6 2A2227402 1 电池组1 低于下限（关机点）",
                            "ups-2 raised NXR_2 2A2417001 1 主路电压异常"})
    EXPECT_TRUE(Upsmon::file_holds(dir.path() / "hook.log", event)) << event;
  EXPECT_EQ(host->err().find("secret-"), std::string::npos) << "a password was logged";
}

// A site whose units' names NUT clients cannot take, served under their
// nut_names: `上海-ups` as shanghai-1, `ups#2` as ups-2.
class NutNamedSite : public NutServer {
 protected:
  // Starts the host; returns its NUT port once both units have had a round.
  int start_named() {
    Json::Value shanghai = simulated_unit("上海-ups", 1, kSteady);
    shanghai["nut_name"] = "shanghai-1";
    Json::Value second = simulated_unit("ups#2", 2, {{230.1F, {}, 3600}});
    second["nut_name"] = "ups-2";
    Json::Value nut;
    nut["users"]["boss"]["password"] = "pw-1";
    nut["users"]["boss"]["upsmon"] = "primary";
    site_members["http"]["listen"].append("127.0.0.1:0");
    const int port = start({shanghai, second}, nut);
    EXPECT_TRUE(
        eventually(port, "GET VAR shanghai-1 ups.status", "VAR shanghai-1 ups.status \"OL\""))
        << host->err();
    EXPECT_TRUE(eventually(port, "GET VAR ups-2 ups.status", "VAR ups-2 ups.status \"OL\""))
        << host->err();
    return port;
  }
};

TEST_F(NutNamedSite, UpscFindsTheUnitsUnderTheirNutNamesAndAnFsdReachesTheUnit) {
  const std::string upsc = nut_program("upsc");
  ASSERT_FALSE(upsc.empty()) << "upsc (Debian's nut-client) is not installed";
  const int port = start_named();
  const std::string at = "@127.0.0.1:" + std::to_string(port);
  EXPECT_NE(host->err().find("(try: upsc shanghai-1" + at + ")"), std::string::npos) << host->err();

  const Run list = run({upsc, "-l", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "shanghai-1\nups-2\n");

  const Run all = run({upsc, "shanghai-1" + at});
  ASSERT_EQ(all.status, 0) << all.err;
  std::map<std::string, std::string> got = upsc_variables(all.out);
  EXPECT_EQ(got["ups.status"], "OL");
  EXPECT_EQ(got["input.voltage"], "220.1");
  EXPECT_EQ(got["device.type"], "ups");
  EXPECT_EQ(got.size(), 20U) << all.out;

  const Run by_name = run({upsc, "ups-1" + at});
  EXPECT_NE(by_name.status, 0);
  EXPECT_NE(by_name.err.find("Unknown UPS"), std::string::npos) << by_name.err;

  // The JSON API knows the unit by its name; a primary's FSD by the NUT name
  // is that unit's power state there.
  ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
  const int http_port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
  const auto units = [&] {
    return ryv::testing::json_of(ryv::testing::http_get(http_port, "/api/v1/units").body)["units"];
  };
  EXPECT_EQ(units()[0]["name"].asString(), "上海-ups");
  Connection as_primary(port);
  EXPECT_EQ(as_primary.ask("USERNAME boss"), "OK");
  EXPECT_EQ(as_primary.ask("PASSWORD pw-1"), "OK");
  EXPECT_EQ(as_primary.ask("FSD ups-2"), "OK FSD-SET");
  EXPECT_EQ(units()[1]["power_state"].asString(), "forced shutdown");
  EXPECT_EQ(units()[0]["power_state"].asString(), "on line");
}

// PyNUT, the NUT project's Python module (Debian's python3-nut).
TEST_F(NutNamedSite, PynutListsTheUnitsAndReadsAVariableOfEach) {
  if (!fs::exists("/usr/lib/python3/dist-packages/PyNUT.py"))
    GTEST_SKIP() << "PyNUT (Debian's python3-nut) is not installed";
  const int port = start_named();
  const Run pynut = run({"/usr/bin/python3", PYNUT_PEER_PATH, std::to_string(port), "shanghai-1"});
  ASSERT_EQ(pynut.status, 0) << pynut.err;
  EXPECT_EQ(pynut.err, "");
  const Json::Value got = ryv::testing::json_of(pynut.out);
  EXPECT_EQ(got["upses"].getMemberNames(), (std::vector<std::string>{"shanghai-1", "ups-2"}))
      << pynut.out;
  EXPECT_EQ(got["upses"]["shanghai-1"].asString(), "nxr, data id 1");
  EXPECT_EQ(got["variables"]["ups.status"].asString(), "OL") << pynut.out;
  EXPECT_EQ(got["variables"]["input.voltage"].asString(), "220.1") << pynut.out;
  EXPECT_EQ(got["variables"].size(), 20U) << pynut.out;
}

// libnutclient, the NUT project's C++ library (Debian's libnutclient-dev),
// through a program of the test's built where the library is.
TEST_F(NutNamedSite, LibnutclientListsTheUnitsAndReadsTheirStatus) {
#ifndef NUTCLIENT_PEER_PATH
  GTEST_SKIP() << "nutclient_peer was not built: libnutclient (Debian's libnutclient-dev) was not "
                  "found by pkg-config when the build was configured";
#else
  const int port = start_named();
  const Run peer = run({NUTCLIENT_PEER_PATH, std::to_string(port)});
  ASSERT_EQ(peer.status, 0) << peer.err;
  EXPECT_EQ(peer.out, "shanghai-1 ups.status OL\nups-2 ups.status OL\n");
#endif
}

TEST_F(NutServer, RawRequestsGetTheProtocolsReplies) {
  const int port = start({simulated_unit("ups-1", 1, kSteady), dead_unit("ups-2", 2)});
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));
  Connection c(port);
  const std::string long_line(5000, 'x');
  const struct {
    std::string request, reply;
  } cases[] = {
      {"FROB", "ERR UNKNOWN-COMMAND"},
      {"GET VAR ups-1", "ERR INVALID-ARGUMENT"},
      {"GET", "ERR INVALID-ARGUMENT"},
      {"GET VAR nope ups.status", "ERR UNKNOWN-UPS"},
      {"GET VAR ups-1 ups.nothing", "ERR VAR-NOT-SUPPORTED"},
      {"GET VAR ups-2 ups.status", "ERR DATA-STALE"},
      {"get var \"ups-1\" \"ups.status\"", "VAR ups-1 ups.status \"OL\""},
      {"GET UPSDESC ups-1", "UPSDESC ups-1 \"nxr, data id 1\""},
      {"GET TYPE ups-1 input.voltage", "TYPE ups-1 input.voltage NUMBER"},
      {"GET VAR ups-1 \"unterminated", "ERR INVALID-ARGUMENT"},
      {long_line, "ERR INVALID-ARGUMENT"},
      {"SET VAR ups-1 input.voltage 1", "ERR READONLY"},
      {"INSTCMD ups-1 load.off", "ERR CMD-NOT-SUPPORTED"},
      {"STARTTLS", "ERR FEATURE-NOT-CONFIGURED"},
      {"LOGIN ups-1", "ERR USERNAME-REQUIRED"},
      {"FSD ups-1", "ERR USERNAME-REQUIRED"},
      {"NETVER", "1.3"},
      {"GET TRACKING", "OFF"},
      {"SET TRACKING ON", "OK"},
      {"GET TRACKING", "ON"},
      {"GET TRACKING 1b4e28ba-2fa1-11d2-883f-0016d3cca427", "ERR UNKNOWN"},
      {"SET TRACKING OFF", "OK"},
      {"GET TRACKING", "OFF"},
  };
  for (const auto& [request, reply] : cases)
    EXPECT_EQ(c.ask(request), reply) << request.substr(0, 60);
  // Split anywhere, ended by CR LF: still one request.
  c.send("GET VAR up");
  std::this_thread::sleep_for(50ms);
  c.send("s-1 driver.name\r\n");
  EXPECT_EQ(c.line(), "VAR ups-1 driver.name \"ryvhost\"");
  EXPECT_EQ(c.ask("LOGOUT"), "OK Goodbye");
  EXPECT_TRUE(c.closed_within(2s));
}

TEST_F(NutServer, SilentFloodingAndSurplusClientsNeverHoldUpTheOthers) {
  Json::Value nut;
  nut["max_clients"] = 3;
  nut["idle_timeout_s"] = 1;
  const int port = start({simulated_unit("ups-1", 1, kSteady)}, nut);
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));

  // One floods requests and never reads a reply; one says nothing.
  Connection flood(port), silent(port);
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "LIST VAR ups-1\n";
  const auto flood_until = Clock::now() + 1500ms;
  std::thread flooder([&] {
    while (Clock::now() < flood_until)
      if (::send(flood.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        std::this_thread::sleep_for(10ms);
  });
  {
    Connection third(port);  // the last place
    const auto before = Clock::now();
    EXPECT_EQ(third.ask("GET VAR ups-1 device.type"), "VAR ups-1 device.type \"ups\"");
    EXPECT_LT(Clock::now() - before, 500ms);
    Connection fourth(port);  // past the cap
    EXPECT_EQ(fourth.line(), "ERR ACCESS-DENIED");
    EXPECT_TRUE(fourth.closed_within(2s));
  }
  flooder.join();
  EXPECT_TRUE(silent.closed_within(3s)) << "the silent client was not let go";
  EXPECT_TRUE(host->wait_for_error("refused a client from 127.0.0.1", 1s)) << host->err();
  EXPECT_TRUE(host->wait_for_error("silent for 1 s, disconnected", 5s)) << host->err();
  // Rounds went on: the unit is fresh.
  EXPECT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));
}

// Past either cap, a client reads the refusal: upsc says so rather than
// failing to write, every time.
TEST_F(NutServer, ClientsPastTheCapsReadTheRefusalUpscToo) {
  const std::string upsc = nut_program("upsc");
  ASSERT_FALSE(upsc.empty()) << "upsc (Debian's nut-client) is not installed";
  Json::Value nut;
  nut["max_clients"] = 3;
  nut["max_clients_per_address"] = 2;
  const int port = start({simulated_unit("ups-1", 1, kSteady)}, nut);
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));
  const std::string at = "ups-1@127.0.0.1:" + std::to_string(port);

  const struct {
    const char* what;
    std::vector<const char*> held_from;  // connections kept open meanwhile
    const char* logged;                  // refusals are logged once a minute: the first only
  } cases[] = {
      {"past max_clients_per_address",
       {"127.0.0.1", "127.0.0.1"},
       "refused a client from 127.0.0.1: 2 clients are connected from there, the most "
       "nut.max_clients_per_address allows"},
      {"past max_clients", {"127.0.0.1", "127.0.0.2", "127.0.0.3"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<Connection>> held;
    for (const char* from : c.held_from) {
      held.push_back(std::make_unique<Connection>(port, from));
      ASSERT_TRUE(held.back()->connected());
      EXPECT_EQ(held.back()->ask("VER").substr(0, 8), "ryvhost ");
    }
    Connection raw(port);
    EXPECT_EQ(raw.line(), "ERR ACCESS-DENIED");
    EXPECT_TRUE(raw.closed_within(2s));
    for (int i = 0; i < 5; ++i) {
      const Run refused = run({upsc, at, "ups.status"});
      EXPECT_NE(refused.status, 0);
      EXPECT_NE(refused.err.find("Access denied"), std::string::npos) << refused.err;
    }
    if (c.logged) {
      EXPECT_TRUE(host->wait_for_error(c.logged, 2s)) << host->err();
    }
    // A place freed is a place again.
    held.pop_back();
    const auto until = Clock::now() + 5s;
    Run served = run({upsc, at, "ups.status"});
    while (served.status != 0 && Clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      served = run({upsc, at, "ups.status"});
    }
    EXPECT_EQ(served.out, "OL\n") << served.err;
  }
}

// One address holding every place it may with clients that trickle, stall
// mid-line, flood without reading or say nothing: the slow ones are let go
// at the request time-out and another address is served all along.
TEST_F(NutServer, SlowAndStalledClientsFromOneAddressNeverLockOutAnother) {
  const std::string upsc = nut_program("upsc");
  ASSERT_FALSE(upsc.empty()) << "upsc (Debian's nut-client) is not installed";
  Json::Value nut;
  nut["max_clients"] = 6;
  nut["max_clients_per_address"] = 4;
  nut["request_timeout_s"] = 1;
  const int port = start({simulated_unit("ups-1", 1, kSteady)}, nut);
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));
  const std::string at = "ups-1@127.0.0.1:" + std::to_string(port);

  Connection trickler(port, "127.0.0.2"), half(port, "127.0.0.2"), flood(port, "127.0.0.2"),
      silent(port, "127.0.0.2");
  half.send("GET VAR ups-1 ups.st");
  // Requests enough to fill every buffer on the way, their replies never read.
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "LIST VAR ups-1\n";
  ::send(flood.fd(), burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  const auto attack_until = Clock::now() + 3s;
  std::thread attacker([&] {
    bool trickling = true;
    for (auto next = Clock::now(); Clock::now() < attack_until; next += 200ms) {
      trickling = trickling && ::send(trickler.fd(), "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1;
      std::this_thread::sleep_until(next + 200ms);
    }
  });
  Connection fifth(port, "127.0.0.2");
  EXPECT_EQ(fifth.line(), "ERR ACCESS-DENIED");
  while (Clock::now() < attack_until) {
    const auto before = Clock::now();
    const Run served = run({upsc, at, "ups.status"});
    EXPECT_EQ(served.out, "OL\n") << served.err;
    EXPECT_LT(Clock::now() - before, 3s) << "upsc waited on the others";
  }
  attacker.join();
  EXPECT_TRUE(trickler.closed_within(2s)) << "a client trickling bytes kept its place";
  EXPECT_TRUE(half.closed_within(2s)) << "a client stalled mid-line kept its place";
  EXPECT_TRUE(
      host->wait_for_error("NUT client 127.0.0.2: a request unfinished after 1 s, "
                           "disconnected",
                           1s))
      << host->err();
  // The silent one is within its idle time: still served.
  EXPECT_EQ(silent.ask("GET VAR ups-1 device.type"), "VAR ups-1 device.type \"ups\"");
}

// Several addresses, IPv6 among them when the machine has its loopback.
TEST_F(NutServer, ListensOnEveryAddressGivenIpv6Included) {
  const int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_loopback;
  const bool has_ipv6 =
      probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&any6), sizeof any6) == 0;
  ::close(probe);
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
  Json::Value nut;
  nut["listen"].append("[::1]:0");
  start({simulated_unit("ups-1", 1, kSteady)}, nut);
  const int port6 = ryv::testing::port_in(host->err(), ", [::1]:");
  ASSERT_NE(port6, 0) << host->err();
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 server = any6;
  server.sin6_port = htons(static_cast<std::uint16_t>(port6));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  const std::string request = "GET UPSDESC ups-1\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  char reply[128] = {};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(std::string(reply, static_cast<std::size_t>(::recv(fd, reply, sizeof reply, 0))),
            "UPSDESC ups-1 \"nxr, data id 1\"\n");
  ::close(fd);
}

// The processor time a process has used so far (user and system).
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  // From the state (field 3), utime and stime are fields 14 and 15.
  for (int k = 3; k <= 15 && fields >> field; ++k)
    if (k >= 14) ticks += std::stoll(field);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// A connection that has sent an HTTP request and not read the answer.
int http_request_sent(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  }
  return fd;
}

// The host's limit of open files lowered under it (by an operator's
// prlimit) until the clients fill it: the listeners wait without spinning,
// say so once each, and serve again once clients leave.
TEST_F(NutServer, OutOfFileDescriptorsTheListenersWaitWithoutSpinningAndServeAgainOnceSomeAreFree) {
  const std::string upsc = nut_program("upsc");
  ASSERT_FALSE(upsc.empty()) << "upsc (Debian's nut-client) is not installed";
  site_members["http"]["listen"].append("127.0.0.1:0");
  const int port = start({simulated_unit("ups-1", 1, kSteady)});
  ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
  const int http_port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
  ASSERT_NE(http_port, 0) << host->err();
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));
  // Served once before the limit: the sanitizers' type checks look a type
  // up in files the first time they meet it, and out of descriptors they
  // could not.
  ASSERT_EQ(ryv::testing::http_get(http_port, "/metrics").status, 200);
  const auto busy = [&] {
    const std::chrono::milliseconds before = cpu_time(host->pid());
    std::this_thread::sleep_for(1s);
    return cpu_time(host->pid()) - before;
  };
  const std::chrono::milliseconds at_ease = busy();

  const rlim_t room = 3;
  rlimit limit{};
  ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open_descriptors(host->pid()) + room;
  ASSERT_EQ(::prlimit(host->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<std::unique_ptr<Connection>> clients;
  for (rlim_t i = 0; i < room + 5; ++i) clients.push_back(std::make_unique<Connection>(port));
  std::vector<int> http_clients;
  for (int i = 0; i < 3; ++i) http_clients.push_back(http_request_sent(http_port));
  const std::string out_of_descriptors =
      ": no file descriptor left for a new client: all " + std::to_string(limit.rlim_cur) +
      " the host may open are in use (RLIMIT_NOFILE); new clients wait until one is free";
  const std::string nut_at = "NUT server on 127.0.0.1:" + std::to_string(port);
  const std::string http_at = "HTTP server on 127.0.0.1:" + std::to_string(http_port);
  EXPECT_TRUE(host->wait_for_error(nut_at + out_of_descriptors, 5s)) << host->err();
  EXPECT_TRUE(host->wait_for_error(http_at + out_of_descriptors, 5s)) << host->err();
  // Those the host took are served; the rest wait.
  EXPECT_EQ(clients.front()->ask("GET VAR ups-1 ups.status"), "VAR ups-1 ups.status \"OL\"");
  const std::chrono::milliseconds waiting = busy();
  // Spinning, the loop would take the whole second.
  EXPECT_LT(waiting, 3 * at_ease + 200ms) << "at ease " << at_ease.count() << " ms";
  host->wait_for_error("\x01 never printed", 100ms);  // takes in what waits
  for (const std::string& listener : {nut_at, http_at}) {
    std::size_t said = 0;
    for (std::size_t at = 0;
         (at = host->err().find(listener + ": no file", at)) != std::string::npos; ++at)
      ++said;
    EXPECT_EQ(said, 1U) << host->err();
  }

  clients.clear();
  for (int fd : http_clients) ::close(fd);
  const Run served = run({upsc, "ups-1@127.0.0.1:" + std::to_string(port), "ups.status"});
  EXPECT_EQ(served.status, 0) << served.err;
  EXPECT_EQ(served.out, "OL\n");
  EXPECT_EQ(ryv::testing::http_get(http_port, "/metrics").status, 200);
  EXPECT_TRUE(host->wait_for_error(nut_at + ": accepting new clients again", 5s)) << host->err();
  EXPECT_TRUE(host->wait_for_error(http_at + ": accepting new clients again", 5s)) << host->err();
}

// Caps that cannot fit under the limit of open files are refused at start;
// the soft limit is raised toward the hard one when that is enough.
TEST_F(NutServer, ClientCapsBeyondTheLimitOfOpenFilesAreRefusedAtStartOrTheLimitRaised) {
  Json::Value extra;
  extra["nut"]["listen"].append("127.0.0.1:0");
  extra["http"]["listen"].append("127.0.0.1:0");
  const struct {
    const char* what;
    rlimit limit;
    int caps;
    std::string said;  // on standard error
  } cases[] = {
      {"over the hard limit",
       {100, 100},
       1024,
       "ryvhost: " + (dir.path() / "site.json").string() +
           ": not enough file descriptors: nut.max_clients 1024 and http.max_connections 1024, "
           "with "},
      {"under the hard limit",
       {64, 4096},
       100,
       "ryvhost: raised the limit of open files from 64 to "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    extra["nut"]["max_clients"] = c.caps;
    extra["http"]["max_connections"] = c.caps;
    const fs::path file =
        ryv::testing::write_site(dir.path(), {simulated_unit("ups-1", 1, kSteady)}, extra);
    ChildProcess p({RYVHOST_PATH, "run", "--lines", "--rounds", "2", "--config", file.string()},
                   dir.path(), [limit = c.limit] { ::setrlimit(RLIMIT_NOFILE, &limit); });
    const bool refused = c.limit.rlim_max < 2 * static_cast<rlim_t>(c.caps);
    EXPECT_EQ(p.wait(20s), refused ? 2 : 0) << p.err();
    EXPECT_NE(p.err().find(c.said), std::string::npos) << p.err();
    if (refused) {
      EXPECT_NE(p.err().find("more than the 100 the host may open (RLIMIT_NOFILE, hard limit 100)"),
                std::string::npos)
          << p.err();
    }
  }
}

// Guesses from one address are answered later and later, right or wrong,
// while another address is answered at once; the log counts them and
// holds nothing a client typed.
TEST_F(NutServer, PasswordGuessesAreSlowedPerAddressAndLoggedByCount) {
  Json::Value nut;
  nut["users"]["mon"]["password"] = "right-one";
  nut["users"]["mon"]["upsmon"] = "primary";
  const int port = start({simulated_unit("ups-1", 1, kSteady)}, nut);
  ASSERT_TRUE(eventually(port, "GET VAR ups-1 ups.status", "VAR ups-1 ups.status \"OL\""));

  // One login per connection, as the protocol takes one user and password each.
  const auto login = [port](const char* from, const std::string& user,
                            const std::string& password) {
    Connection c(port, from);
    EXPECT_EQ(c.ask("USERNAME " + user), "OK");
    EXPECT_EQ(c.ask("PASSWORD " + password), "OK");
    const auto before = Clock::now();
    const std::string reply = c.ask("LOGIN ups-1");
    return std::make_pair(reply, Clock::now() - before);
  };
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 6; ++i) {
    const auto [reply, took] =
        login("127.0.0.2", i % 2 ? "mon" : "typed-secret-" + std::to_string(i),
              "guess-" + std::to_string(i));
    EXPECT_EQ(reply, "ERR ACCESS-DENIED") << i;
    waits.push_back(took);
  }
  // The three allowed, then 250, 500, 1000 ms.
  EXPECT_GE(waits[3], 250ms);
  EXPECT_GE(waits[4], 500ms);
  EXPECT_GE(waits[5], 1000ms);
  {
    // One that resets its connection while its answer waits is let go, not
    // polled over and over.
    {
      Connection gone(port, "127.0.0.2");
      gone.send("USERNAME mon\nPASSWORD guess-x\nLOGIN ups-1\n");
      std::this_thread::sleep_for(100ms);
      const linger reset{1, 0};
      ::setsockopt(gone.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    const auto cpu_before = cpu_time(host->pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time(host->pid()) - cpu_before, 500ms) << "the host spun on a closed client";
  }
  {
    // While one guess waits, the loop serves everyone else.
    Connection held(port, "127.0.0.2");
    held.send("USERNAME mon\nPASSWORD guess-6\nLOGIN ups-1\n");
    std::this_thread::sleep_for(100ms);
    const auto [reply, took] = login("127.0.0.1", "mon", "right-one");
    EXPECT_EQ(reply, "OK");
    EXPECT_LT(took, 1s) << "another address waited on the guesser";
    EXPECT_EQ(held.line(), "OK");
    EXPECT_EQ(held.line(), "OK");
    EXPECT_EQ(held.line(10s), "ERR ACCESS-DENIED");
  }
  // Right, from there now, waits as long as a wrong one: the wait tells
  // nothing.
  const auto [right, took] = login("127.0.0.2", "mon", "right-one");
  EXPECT_EQ(right, "OK");
  EXPECT_GE(took, 4s);

  host->send(SIGTERM);
  EXPECT_EQ(host->wait(20s), 0) << host->err();
  const std::string err = host->err();
  host.reset();
  std::vector<std::string> about_guesser;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);)
    if (line.find("127.0.0.2") != std::string::npos) about_guesser.push_back(line);
  ASSERT_EQ(about_guesser.size(), 4U) << err;
  EXPECT_NE(about_guesser[0].find("NUT client 127.0.0.2: LOGIN refused to an unknown user"),
            std::string::npos)
      << about_guesser[0];
  EXPECT_NE(about_guesser[1].find("NUT client 127.0.0.2 logged in to ups-1 as mon"),
            std::string::npos)
      << about_guesser[1];
  EXPECT_NE(about_guesser[3].find("NUT: 8 failed logins from 127.0.0.2 in the last minute"),
            std::string::npos)
      << about_guesser[3];
  EXPECT_EQ(err.find("typed-secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("guess-"), std::string::npos) << err;
}

}  // namespace
