// ryvhost's HTTP side, end to end: the real program on its built-in
// simulator, asked over loopback sockets; the JSON API's answers and its
// refusals, the metrics (checked by Debian's promtool when installed), and
// requests meant to hurt it.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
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
using ryv::testing::http_connect;
using ryv::testing::http_exchange;
using ryv::testing::http_get;
using Clock = std::chrono::steady_clock;

using ryv::testing::json_of;

// On line for two seconds, then mains lost (NXR_2, status byte 1).
const std::vector<ryv::testing::SimStep> kOutage = {{220.1, {}, 2}, {230.1, {1}, 3600}};

class HttpSide : public ::testing::Test {
 protected:
  void SetUp() override {
    Json::Value extra;
    extra["http"]["listen"].append("127.0.0.1:0");
    extra["http"]["max_connections"] = 8;
    extra["http"]["max_connections_per_address"] = 4;
    extra["http"]["host_names"].append("Ryv.Example");
    const fs::path file = ryv::testing::write_site(
        dir.path(),
        {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, kOutage),
         ryv::testing::nxr_unit("ups-2", 2, NXR_MODULE_PATH)},
        extra);
    host = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "run", "--lines", "--config", file.string()},
        dir.path());
    ASSERT_TRUE(host->wait_for_error("dashboard on http://127.0.0.1:", 10s)) << host->err();
    port = ryv::testing::port_in(host->err(), "dashboard on http://127.0.0.1:");
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    host->send(SIGTERM);
    EXPECT_EQ(host->wait(20s), 0) << host->err();
  }
  // Waits until the unit's API answer satisfies `ok`.
  Json::Value unit_when(const std::string& name, const std::function<bool(const Json::Value&)>& ok,
                        std::chrono::milliseconds limit = 10s) {
    const auto until = Clock::now() + limit;
    Json::Value last;
    while (Clock::now() < until) {
      const auto reply = http_get(port, "/api/v1/units");
      const Json::Value doc = json_of(reply.body);
      for (const Json::Value& u : doc["units"])
        if (u["name"].asString() == name) last = u;
      if (ok(last)) return last;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "unit " << name << " never got there; last: " << last;
    return last;
  }

  ryv::testing::ScratchDir dir{"ryv-http"};
  std::unique_ptr<ChildProcess> host;
  int port = 0;
};

TEST_F(HttpSide, TheApiGivesTheLiveStateTheHistoryAndTheAlarms) {
  const Json::Value up =
      unit_when("ups-1", [](const Json::Value& u) { return u["fresh"].asBool(); });
  ASSERT_EQ(up["signals"].size(), 11U);
  EXPECT_EQ(up["signals"][0]["name"].asString(), "in_va");
  EXPECT_EQ(up["signals"][0]["unit"].asString(), "V");
  EXPECT_FLOAT_EQ(up["signals"][0]["value"].asFloat(), 220.1F);
  EXPECT_EQ(up["link"].asString(), "up");
  const std::regex rfc3339("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d");
  EXPECT_TRUE(std::regex_match(up["last_round_time"].asString(), rfc3339)) << up;

  const Json::Value down =
      unit_when("ups-2", [](const Json::Value& u) { return u["link"].asString() == "down"; });
  EXPECT_FALSE(down["fresh"].asBool());
  EXPECT_EQ(down["signals"].size(), 0U) << "a stale unit shows no values";
  EXPECT_FALSE(down["link_problem"].asString().empty());
  EXPECT_EQ(down["power_state"].asString(), "on line");
  EXPECT_TRUE(down["power_state_since"].isNull()) << down;

  const Json::Value raised = unit_when("ups-1", [](const Json::Value& u) {
    return u["alarms"].size() > 0 && u["alarms"][0]["key"].asString() == "NXR_2";
  });
  EXPECT_EQ(raised["alarms"][0]["second_text"].asString(), "主路电压异常");
  // On battery since the mains went.
  EXPECT_EQ(raised["power_state"].asString(), "on battery");
  EXPECT_EQ(raised["power_state_since_unix"], raised["alarms"][0]["since_unix"]) << raised;
  EXPECT_EQ(raised["power_state_since"], raised["alarms"][0]["since"]) << raised;

  const Json::Value history =
      json_of(http_get(port, "/api/v1/units/ups-1/history?limit=10000").body);
  ASSERT_GT(history["records"].size(), 2U) << history;
  const Json::Value first = history["records"][0];
  EXPECT_TRUE(std::regex_match(first["time"].asString(), rfc3339)) << first;
  EXPECT_FLOAT_EQ(first["signals"]["in_va"].asFloat(), 220.1F);
  const Json::Value last = history["records"][history["records"].size() - 1];
  EXPECT_EQ(last["status"][0].asString(), "NXR_2");
  // Thinned as asked: one record per slice of 2 s, at most `limit`.
  const Json::Value thinned =
      json_of(http_get(port, "/api/v1/units/ups-1/history?every=2&limit=2").body);
  ASSERT_EQ(thinned["records"].size(), 2U) << thinned;
  EXPECT_LT(thinned["records"][0]["time_unix"].asInt64() / 2,
            thinned["records"][1]["time_unix"].asInt64() / 2);

  const Json::Value alarms = json_of(http_get(port, "/api/v1/alarms?unit=ups-1").body);
  EXPECT_EQ(alarms["active"][0]["key"].asString(), "NXR_2");
  ASSERT_GT(alarms["events"].size(), 0U) << alarms;
  EXPECT_EQ(alarms["events"][0]["event"].asString(), "raised");
  EXPECT_EQ(alarms["events"][0]["name"].asString(), "mains voltage abnormal");
  EXPECT_EQ(alarms["events"][0]["unit"].asString(), "ups-1");
  // Times go in as RFC 3339 too: nothing is older than the epoch's first second.
  EXPECT_EQ(
      json_of(http_get(port, "/api/v1/alarms?until=1970-01-01T00:00:01Z").body)["events"].size(),
      0U);
}

TEST_F(HttpSide, BadParametersAndUnknownNamesAreRefusedWithAJsonError) {
  const struct {
    std::string target;
    int status;
    const char* says;
  } cases[] = {
      {"/api/v1/units/ups-1/history?since=yesterday", 400, "since: must be Unix seconds"},
      {"/api/v1/units/ups-1/history?limit=0", 400, "limit: must be a whole number"},
      {"/api/v1/units/ups-1/history?limit=99999999", 400, "limit: must be a whole number"},
      {"/api/v1/units/ups-1/history?since=200&until=100", 400, "since: must not be after"},
      {"/api/v1/units/ups-1/history?colour=red", 400, "unknown parameter \"colour\""},
      {"/api/v1/units/ups-1/history?every=0", 400, "every: must be a whole number from 1 to"},
      {"/api/v1/units/ups-1/history?every=1.5", 400, "every: must be a whole number"},
      // A month in minutes is more slices than a request may seek.
      {"/api/v1/units/ups-1/history?since=1795200000&until=1797792000&every=60", 400,
       "every: 43201 slices of 60 s from "},
      {"/api/v1/units/ups-1/history?since=1795200000&until=1797792000&every=60", 400,
       ", more than the 20000 rows a request may examine: narrow since and until, or widen every"},
      // ... however few of them the limit keeps.
      {"/api/v1/units/ups-1/history?since=1795200000&until=1797792000&every=60&limit=5", 400,
       "every: 43201 slices of 60 s from "},
      {"/api/v1/units/ups-1/history?points=0", 400, "points: must be a whole number from 1 to"},
      {"/api/v1/units/ups-1/history?points=10001", 400, "points: must be a whole number"},
      {"/api/v1/units/ups-1/history?points=100&every=60", 400,
       "points and every: give one of them, not both"},
      {"/api/v1/alarms?until=2026-13-01T00:00:00Z", 400, "until: must be"},
      {"/api/v1/units/nope/history", 404, "no unit \"nope\""},
      {"/api/v1/alarms?unit=nope", 404, "no unit \"nope\""},
      {"/api/v2/units", 404, "no such page"},
      {"/../../../../etc/passwd", 404, "no such page"},
      {"/api/v1/units/..%2F..%2Fetc%2Fpasswd/history", 404, "no unit"},
      {"/api/v1/units/ups-1%00/history", 404, "no "},
  };
  for (const auto& c : cases) {
    const auto reply = http_get(port, c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_NE(reply.head.find("Content-Type: application/json"), std::string::npos) << c.target;
    EXPECT_NE(json_of(reply.body)["error"].asString().find(c.says), std::string::npos)
        << c.target << ": " << reply.body;
  }
  const auto post = http_exchange(port,
                                  "POST /api/v1/units HTTP/1.1\r\nHost: "
                                  "127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  EXPECT_EQ(post.status, 405);
}

TEST_F(HttpSide, HugeHeadersAndManyConnectionsLeaveItServing) {
  unit_when("ups-1", [](const Json::Value& u) { return u["fresh"].asBool(); });
  const auto huge = http_exchange(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                            std::string(200000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(huge.status == 0 || huge.status == 413 || huge.status == 431) << huge.head;

  // More idle connections than allowed, then a real request once they go.
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    idle.push_back(fd);
  }
  // The rounds go on meanwhile: the unit stays fresh.
  std::this_thread::sleep_for(1s);
  for (int fd : idle) ::close(fd);
  const Json::Value still =
      unit_when("ups-1", [](const Json::Value& u) { return u["fresh"].asBool(); });
  EXPECT_TRUE(still["fresh"].asBool());
}

// Whether the peer has closed `fd`, waiting up to `limit` for it.
bool closed_by_peer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[4096];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

bool has_security_headers(const std::string& head) {
  return head.find("X-Content-Type-Options: nosniff") != std::string::npos &&
         head.find("Content-Security-Policy: default-src 'self'") != std::string::npos &&
         head.find("Cache-Control: no-store") != std::string::npos;
}

// A slow-sender flood from 127.0.0.2: more connections than its share,
// each sending a header line (or, after its headers, a piece of a body) a
// second and so never silent for the idle time-out. Its surplus is closed
// at once, the rest once their request is overdue, and 127.0.0.1 is
// answered throughout.
TEST_F(HttpSide, ATricklingClientGetsItsShareOfConnectionsOnlyForAWhileAndOthersAreServed) {
  unit_when("ups-1", [](const Json::Value& u) { return u["fresh"].asBool(); });
  const std::string heads[] = {
      "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n",
      "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000000\r\n\r\n"};
  const std::string line = "X-Slow: 1\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    const int fd = http_connect(port, "127.0.0.2");
    ASSERT_GE(fd, 0);
    const std::string& head = heads[i % 2];
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  const auto start = Clock::now();
  std::vector<bool> open(slow.size(), true);
  auto count_open = [&] {
    std::size_t n = 0;
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (open[i] && closed_by_peer(slow[i], 0ms)) open[i] = false;
      n += open[i] ? 1 : 0;
    }
    return n;
  };
  std::size_t open_at_two_seconds = 0;
  int answered = 0, unanswered = 0;
  while (Clock::now() - start < 16s && count_open() > 0) {
    for (std::size_t i = 0; i < slow.size(); ++i)
      if (open[i]) ::send(slow[i], line.data(), line.size(), MSG_NOSIGNAL);
    const auto asked = Clock::now();
    const auto reply = http_exchange(port,
                                     "GET /api/v1/units HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n",
                                     5s);
    (reply.status == 200 && Clock::now() - asked < 5s ? answered : unanswered)++;
    if (Clock::now() - start > 2s && open_at_two_seconds == 0) open_at_two_seconds = count_open();
    std::this_thread::sleep_for(1s - (Clock::now() - asked));
  }
  const auto all_closed_after = Clock::now() - start;
  EXPECT_EQ(open_at_two_seconds, 4u) << "the share of one address (max_connections_per_address)";
  EXPECT_EQ(count_open(), 0u) << "a trickled request is closed once overdue";
  EXPECT_LT(all_closed_after, 15s);
  EXPECT_GT(answered, 5);
  EXPECT_EQ(unanswered, 0);
  for (int fd : slow) ::close(fd);
}

// The Host header: what names this server (an IP literal, localhost, the
// configured host names, any port) is answered; any other name, as a page
// under an attacker's name resolving here would send, is refused.
TEST_F(HttpSide, OnlyRequestsForThisServersOwnNamesAreAnswered) {
  const std::string p = std::to_string(port);
  const struct {
    std::string host_line;  // empty: none
    std::string version;
    int status;
  } cases[] = {
      {"Host: 127.0.0.1", "HTTP/1.1", 200},
      {"Host: 127.0.0.1:" + p, "HTTP/1.1", 200},
      {"Host: localhost:" + p, "HTTP/1.1", 200},
      {"Host: LOCALHOST.", "HTTP/1.1", 200},
      {"Host: [::1]:" + p, "HTTP/1.1", 200},
      {"Host: 10.1.2.3:" + p, "HTTP/1.1", 200},
      {"Host: ryv.example:" + p, "HTTP/1.1", 200},
      {"Host: RYV.EXAMPLE", "HTTP/1.1", 200},
      {"", "HTTP/1.0", 200},
      {"Host: evil.example:" + p, "HTTP/1.1", 421},
      {"Host: evil.example", "HTTP/1.0", 421},
      {"Host: 127.0.0.1.evil.example", "HTTP/1.1", 421},
      {"Host: localhost.evil.example:" + p, "HTTP/1.1", 421},
      {"Host: ryv.example.evil.example", "HTTP/1.1", 421},
      {"Host: 127.0.0.1:80x", "HTTP/1.1", 421},
      {"Host: [::1", "HTTP/1.1", 421},
      {"Host: [evil.example]:" + p, "HTTP/1.1", 421},
      {"Host:", "HTTP/1.1", 421},
      {"", "HTTP/1.1", 400},
  };
  for (const auto& c : cases) {
    const auto reply = http_exchange(port, "GET /api/v1/units " + c.version + "\r\n" +
                                               (c.host_line.empty() ? "" : c.host_line + "\r\n") +
                                               "Connection: close\r\n\r\n");
    EXPECT_EQ(reply.status, c.status) << c.host_line << " " << c.version << "\n" << reply.head;
    EXPECT_TRUE(has_security_headers(reply.head)) << c.host_line << "\n" << reply.head;
    if (c.status == 200) {
      EXPECT_TRUE(json_of(reply.body).isMember("units")) << reply.body;
    }
    if (c.status == 421) {
      EXPECT_NE(reply.body.find("host name"), std::string::npos) << reply.body;
    }
  }
}

// Requests the library refuses before the host's handler sees them. Its
// answers to them cannot be given headers (libmicrohttpd 0.9.75 has no
// hook for them): they are its fixed texts, which must repeat nothing of
// the request, so that no page can be made to show what a client sent.
TEST_F(HttpSide, TheServersOwnRefusalsRepeatNothingOfTheRequestAndCloseTheConnection) {
  const std::string sent = "<script>sent</script>";
  const struct {
    std::string what, request;
    int status;
  } cases[] = {
      {"request line too long",
       "GET /" + sent + std::string(40000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 414},
      {"headers too big",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + sent + std::string(40000, 'a') + "\r\n\r\n",
       431},
      {"HTTP/2.0", "GET /" + sent + " HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 505},
      {"HTTP/1.x", "GET /" + sent + " HTTP/1.x\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"no version", "GET /" + sent + "\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + sent + "\r\n\r\n", 400},
      {"bad chunked body",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" + sent + "\r\n",
       400},
  };
  for (const auto& c : cases) {
    const auto reply = http_exchange(port, c.request, 5s);
    EXPECT_EQ(reply.status, c.status) << c.what << "\n" << reply.head;
    EXPECT_NE(reply.head.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_EQ((reply.head + reply.body).find("sent"), std::string::npos) << c.what << "\n"
                                                                         << reply.head << "\n\n"
                                                                         << reply.body;
  }
  EXPECT_EQ(http_get(port, "/api/v1/units").status, 200);
}

TEST_F(HttpSide, MetricsFollowTheNamingRulesAndPassPromtool) {
  unit_when("ups-1", [](const Json::Value& u) { return u["fresh"].asBool(); });
  const auto reply = http_get(port, "/metrics");
  ASSERT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  for (const char* line :
       {"ryvhost_input_voltage_volts{unit=\"ups-1\",phase=\"a\"} 220.1\n",
        "ryvhost_dc_voltage_volts{unit=\"ups-1\",bus=\"2\"} 222.6\n",
        "ryvhost_link_up{unit=\"ups-1\"} 1\n", "ryvhost_build_info{version=\"0.1.0\"} 1\n"})
    EXPECT_NE(reply.body.find(line), std::string::npos) << line << reply.body;
  EXPECT_EQ(reply.body.find("ryvhost_input_voltage_volts{unit=\"ups-2\""), std::string::npos)
      << "a unit without fresh data exports no values";

  if (!fs::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool (Debian's prometheus) missing";
  const fs::path body = dir.path() / "metrics.txt";
  std::ofstream(body) << reply.body;
  ChildProcess check({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + body.string()});
  EXPECT_EQ(check.wait(20s), 0) << check.out() << check.err();
}

}  // namespace
