// ryvhost's HTTP side with the real things: a Prometheus server (Debian's
// prometheus) scraping the host and asked through its own HTTP API, and the
// dashboard in headless Chromium (Debian's chromium) on the host's live
// units. Every port is a free loopback port picked at run time.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/headless_browser.h"
#include "testing/host_site.h"
#include "testing/http_client.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using Clock = std::chrono::steady_clock;

// On line, mains lost for a while (NXR_2, status byte 1), on line again;
// each long enough for a few scrapes once Prometheus has found its target.
const std::vector<ryv::testing::SimStep> kOutage = {
    {220.1, {}, 10}, {221.1, {1}, 8}, {222.1, {}, 3600}};

class RealPeers : public ::testing::Test {
 protected:
  // `http_port` 0: one the system picks.
  void start_host(const std::vector<ryv::testing::SimStep>& steps, int http_port = 0) {
    Json::Value extra;
    extra["http"]["listen"].append("127.0.0.1:" + std::to_string(http_port));
    const fs::path file = ryv::testing::write_site(
        dir.path(), {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, steps)}, extra);
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "run", "--lines", "--config", file.string()},
        dir.path());
    ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
    port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
  }
  void TearDown() override {
    if (host) {
      host->send(SIGTERM);
      EXPECT_EQ(host->wait(20s), 0) << host->err();
    }
  }

  ryv::testing::ScratchDir dir{"ryv-peers"};
  std::unique_ptr<ChildProcess> host;
  int port = 0;
};

using ryv::testing::json_of;

// A Prometheus server scraping `target` every second, started and stopped
// by its pid.
class Prometheus {
 public:
  Prometheus(const fs::path& dir, int target) : port_(ryv::testing::free_loopback_port()) {
    const fs::path config = dir / "prometheus.yml";
    std::ofstream(config) << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          << "scrape_configs:\n  - job_name: ryvhost\n"
                          << "    static_configs:\n      - targets: ['127.0.0.1:" << target
                          << "']\n";
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/prometheus", "--config.file=" + config.string(),
                                 "--storage.tsdb.path=" + (dir / "tsdb").string(),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_)});
  }
  ~Prometheus() {
    process_->send(SIGTERM);
    process_->wait(10s);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  // The value of the first series `query` gives now, or "" for none.
  std::string value(const std::string& query) const {
    std::string encoded;
    for (unsigned char c : query) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      encoded += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    const Json::Value doc =
        json_of(ryv::testing::http_get(port_, "/api/v1/query?query=" + encoded).body);
    const Json::Value& result = doc["data"]["result"];
    return result.size() > 0 ? result[0]["value"][1].asString() : "";
  }
  // Waits until `query` gives `expected`.
  bool eventually(const std::string& query, const std::string& expected,
                  std::chrono::milliseconds limit = 30s) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (value(query) == expected) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // Waits until it takes queries.
  bool ready(std::chrono::milliseconds limit = 30s) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (ryv::testing::http_get(port_, "/-/ready").status == 200) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  std::string log() const {
    process_->wait_for_error("\x01 never printed", 100ms);  // takes in what waits
    return process_->err();
  }

 private:
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

TEST_F(RealPeers, PrometheusScrapesTheSignalsAndSeesAnAlarmComeAndGo) {
  if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "Debian's prometheus is not installed";
  // Prometheus first, so that it scrapes every step of the scenario.
  const int http_port = ryv::testing::free_loopback_port();
  const Prometheus prometheus(dir.path(), http_port);
  ASSERT_TRUE(prometheus.ready()) << prometheus.log();
  start_host(kOutage, http_port);
  EXPECT_TRUE(prometheus.eventually("ryvhost_input_voltage_volts{phase=\"a\"}", "220.1"))
      << prometheus.log();
  // A step of the simulator ends on its own clock, so one round may hold the
  // new step's status beside the old one's values: each is waited for.
  EXPECT_TRUE(prometheus.eventually("ryvhost_alarm_active{key=\"NXR_2\"}", "1"));
  EXPECT_TRUE(prometheus.eventually("ryvhost_input_voltage_volts{phase=\"a\"}", "221.1", 7s));
  EXPECT_EQ(prometheus.value("ryvhost_alarm_active{key=\"NXR_2\"}"), "1");
  EXPECT_TRUE(prometheus.eventually("ryvhost_alarm_active{key=\"NXR_2\"}", "0"));
  EXPECT_TRUE(prometheus.eventually("ryvhost_input_voltage_volts{phase=\"a\"}", "222.1", 7s));
  EXPECT_EQ(prometheus.value("up{job=\"ryvhost\"}"), "1") << "the scrape itself failed";
}

TEST_F(RealPeers, TheDashboardShowsTheLiveUnitInChromium) {
  if (!ryv::testing::chromium_available()) GTEST_SKIP() << "Debian's chromium is not installed";
  // Mains lost from the start: the alarm is there when the page loads.
  start_host({{220.1, {1}, 3600}});
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // Wait until the alarm was raised, then look.
  for (const auto until = Clock::now() + 10s; Clock::now() < until;) {
    if (ryv::testing::http_get(port, "/api/v1/alarms").body.find("NXR_2") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  const ryv::testing::BrowserRun run = ryv::testing::load_page(url);
  const std::string up = ryv::testing::card(run.dom, "ups-1");
  ASSERT_FALSE(up.empty()) << run.dom;
  // Link up and the mains lost: the badge, the card and the banner say on battery.
  EXPECT_EQ(ryv::testing::text_at(up, "data-link=\"up\""), "on battery");
  EXPECT_EQ(up.rfind("data-unit=\"ups-1\" data-power=\"on battery\"", 0), 0u) << up;
  EXPECT_EQ(ryv::testing::text_at(run.dom, "data-power-unit=\"ups-1\"")
                .rfind("ups-1 on battery since ", 0),
            0u)
      << run.dom;
  EXPECT_EQ(ryv::testing::text_at(up, "data-signal=\"in_va\""), "220.1");
  EXPECT_EQ(ryv::testing::text_at(up, "data-signal=\"dc_v2\""), "222.6");
  const std::string alarm = ryv::testing::element(up, "data-alarm-key=\"NXR_2\"", "</li>");
  EXPECT_NE(alarm.find("输出电源中断告警"), std::string::npos) << up;
  EXPECT_NE(alarm.find("主路电压异常"), std::string::npos) << up;
  EXPECT_EQ(ryv::testing::text_at(alarm, "data-field=\"alarm-name\""), "mains voltage abnormal");
  EXPECT_NE(run.dom.find("data-event-key=\"NXR_2\""), std::string::npos) << "not in the alarm log";
  EXPECT_TRUE(run.console.empty()) << run.console.front();

  ryv::testing::BrowserOptions wall;
  wall.width = 1600;
  wall.height = 900;
  const fs::path png = fs::path(RYV_SCREENSHOT_DIR) / "dashboard-live.png";
  ryv::testing::screenshot_page(url, png, wall);
  EXPECT_TRUE(fs::exists(png));
}

}  // namespace
