// Why a unit's port fails, through the real program: for each bad port the
// cause the line gave, as the device logs it, is what the host line, the
// ryvhost.link alarm and the JSON API's link_problem say, and nothing
// else (not an errno left over, not a count of unanswered commands). When
// the cause changes while the link stays down, the raised alarm says the
// new one.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "line/tcp_line.h"
#include "ryvhost/history/history_store.h"
#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/host_site.h"
#include "testing/http_client.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;

struct PortCase {
  const char* what;
  // The unit's settings.transport.port.device, given its folder; nullopt
  // (the member left out) is no port configured.
  std::function<std::optional<std::string>(const fs::path& dir)> device;
  // What every report of the failure holds, given the device path.
  std::function<std::string(const std::string& device)> cause;
  bool held_resolver = false;   // names under .missing.invalid do not exist
  int answer_timeout_ms = 200;  // short, so that unanswered commands fail their round soon
};

// Two attempts of a command this long outlast the line's connect time-out,
// so a round whose connect times out ends on it.
constexpr int kPastConnectTimeoutMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(ryv::line::TcpLine::kConnectTimeout)
        .count() *
    2 / 3;

std::string port_line(const std::string& device, const std::string& cause) {
  return "port " + device + ": " + cause;
}

class LinkCauses : public ::testing::Test {
 protected:
  // The real program with one unit "u" on `device` (none when nullopt),
  // its line output, a device log and the HTTP API on, in `dir`.
  static std::unique_ptr<ChildProcess> start_host(const fs::path& dir,
                                                  const std::optional<std::string>& device,
                                                  int answer_timeout_ms, bool held_resolver) {
    Json::Value unit = ryv::testing::nxr_unit("u", 5, NXR_MODULE_PATH);
    unit["settings"]["transport"]["answer_timeout_ms"] = answer_timeout_ms;
    unit["settings"]["transport"]["retries"] = 1;
    if (device) unit["settings"]["transport"]["port"]["device"] = *device;
    Json::Value extra;
    extra["http"]["listen"].append("127.0.0.1:0");
    const fs::path site = ryv::testing::write_site(dir, {unit}, extra);
    const std::function<void()> in_child = [held_resolver] {
      if (!held_resolver) return;
      ::setenv("LD_PRELOAD", RYV_HELD_RESOLVER_PATH, 1);
      // Under the sanitizers the stand-in comes before their runtime.
      const char* asan = ::getenv("ASAN_OPTIONS");
      ::setenv("ASAN_OPTIONS",
               (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
    };
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "run", "--lines", "--device-log", "device.log",
                                 "--config", site.string()},
        dir, in_child);
  }
  // The one unit of the JSON API; null when there is not one.
  static Json::Value api_unit(const ChildProcess& host) {
    const int port = ryv::testing::port_in(host.err(), "dashboard on http://127.0.0.1:");
    EXPECT_NE(port, 0) << host.err();
    if (port == 0) return Json::nullValue;
    const Json::Value units =
        ryv::testing::json_of(ryv::testing::http_get(port, "/api/v1/units").body);
    EXPECT_EQ(units["units"].size(), 1U) << units;
    return units["units"].size() == 1 ? units["units"][0] : Json::nullValue;
  }
  static std::string raised_line(const std::string& cause) {
    return "u alarm raised ryvhost.link HOST-LINK/1 level 1: link lost / 1 rounds failed in a "
           "row: " +
           cause;
  }

  fs::path case_dir() {
    const fs::path dir = scratch_.path() / std::to_string(case_number_++);
    fs::create_directories(dir);
    return dir;
  }

  void run_case(const PortCase& c) {
    SCOPED_TRACE(c.what);
    const fs::path dir = case_dir();
    const std::optional<std::string> device = c.device(dir);
    const std::string cause = c.cause(device.value_or("(none)"));
    const std::unique_ptr<ChildProcess> running =
        start_host(dir, device, c.answer_timeout_ms, c.held_resolver);
    ChildProcess& host = *running;

    // The host line (the journal's).
    EXPECT_TRUE(host.wait_for_error("u (data id 5): link down: " + cause + "\n", 10s))
        << host.err();
    // The alarm the host raises, on the line output.
    EXPECT_TRUE(host.wait_for_line(raised_line(cause), 10s)) << host.out();
    // The JSON API: the unit's problem, and its active alarm's text.
    const Json::Value u = api_unit(host);
    ASSERT_TRUE(u.isObject());
    EXPECT_EQ(u["link"].asString(), "down");
    EXPECT_EQ(u["link_problem"].asString(), cause);
    ASSERT_EQ(u["alarms"].size(), 1U) << u;
    EXPECT_EQ(u["alarms"][0]["second_text"].asString(), "1 rounds failed in a row: " + cause);

    host.send(SIGTERM);
    EXPECT_EQ(host.wait(20s), 0) << host.err();
    // The device's own log says it as before, once.
    std::ifstream log(dir / "device.log");
    const std::string device_lines{std::istreambuf_iterator<char>(log), {}};
    const std::string logged = " u: " + cause + "\n";
    const auto first = device_lines.find(logged);
    EXPECT_NE(first, std::string::npos) << device_lines;
    if (first != std::string::npos) {
      EXPECT_EQ(device_lines.find(logged, first + 1), std::string::npos)
          << "logged more than once while the port stayed down:\n"
          << device_lines;
    }
  }

  const ryv::testing::ScratchDir scratch_{"ryv-link-causes"};
  int case_number_ = 0;
};

TEST_F(LinkCauses, EveryReportOfAPortFailureGivesItsCause) {
  const int refusing = ryv::testing::free_loopback_port();  // nobody listens on it
  const ryv::testing::FullBacklogListener silent;
  const std::vector<PortCase> cases = {
      {"a serial device that is not there", [](const fs::path&) { return "/dev/ryv-no-such-tty"; },
       [](const std::string& d) { return port_line(d, "open: No such file or directory"); }},
      {"a regular file",
       [](const fs::path& dir) {
         std::ofstream(dir / "plain") << "not a port\n";
         return (dir / "plain").string();
       },
       [](const std::string& d) { return port_line(d, "not a terminal, so not a serial line"); }},
      {"a folder", [](const fs::path& dir) { return dir.string(); },
       [](const std::string& d) { return port_line(d, "open: Is a directory"); }},
      {"no port configured", [](const fs::path&) { return std::nullopt; },
       [](const std::string& d) { return port_line(d, "no port configured"); }},
      {"a tcp:// address without a port", [](const fs::path&) { return "tcp://ups-7"; },
       [](const std::string& d) { return port_line(d, "expected tcp://HOST:PORT"); }},
      {"a loopback TCP port nobody listens on",
       [refusing](const fs::path&) { return "tcp://127.0.0.1:" + std::to_string(refusing); },
       [](const std::string& d) { return port_line(d, "connect: Connection refused"); }},
      {"a device server that takes no connection",
       [&silent](const fs::path&) { return "tcp://127.0.0.1:" + std::to_string(silent.port()); },
       [](const std::string& d) { return port_line(d, "connect: timed out"); },
       /*held_resolver=*/false, kPastConnectTimeoutMs},
      {"a name that does not resolve",
       [](const fs::path&) { return "tcp://x.missing.invalid:4001"; },
       [](const std::string& d) {
         return port_line(d, "cannot resolve x.missing.invalid: Name or service not known");
       },
       /*held_resolver=*/true},
  };
  for (const PortCase& c : cases) run_case(c);
}

// Rounds that give up before the line's connect time-out: the first says
// the connect is still under way (no command was ever sent), the ones after
// the time-out say that. The alarm raised on the first names the cause of
// the latest round everywhere it is shown, and stays the one event.
TEST_F(LinkCauses, TheRaisedLinkAlarmNamesTheCauseOfTheLatestRound) {
  const ryv::testing::FullBacklogListener silent;
  const std::string device = "tcp://127.0.0.1:" + std::to_string(silent.port());
  const std::string pending = port_line(device, "connect: still in progress");
  const std::string timed_out = port_line(device, "connect: timed out");
  const fs::path dir = case_dir();
  const std::unique_ptr<ChildProcess> host = start_host(dir, device, 200, false);

  EXPECT_TRUE(host->wait_for_error("u (data id 5): link down: " + pending + "\n", 10s))
      << host->err();
  EXPECT_TRUE(host->wait_for_line(raised_line(pending), 10s)) << host->out();
  Json::Value u;
  for (const auto until = std::chrono::steady_clock::now() + 15s;
       std::chrono::steady_clock::now() < until;) {
    u = api_unit(*host);
    if (u["link_problem"] == timed_out) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(u["link_problem"].asString(), timed_out) << u;
  ASSERT_EQ(u["alarms"].size(), 1U) << u;
  EXPECT_EQ(u["alarms"][0]["first_text"].asString(), "link lost");
  EXPECT_EQ(u["alarms"][0]["second_text"].asString(), "1 rounds failed in a row: " + timed_out);

  host->send(SIGTERM);
  EXPECT_EQ(host->wait(20s), 0) << host->err();
  const std::string out = host->out();
  EXPECT_EQ(out.find(" u alarm "), out.rfind(" u alarm ")) << "one event:\n" << out;
  // The history keeps the raise as it was, and no row for the change.
  ryvhost::HistoryStore store(dir / "history.db", ryvhost::HistoryStore::Mode::read_only);
  const auto events = store.alarm_events(5, 10);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event.second_text, "1 rounds failed in a row: " + pending);
}

}  // namespace
