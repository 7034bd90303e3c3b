// The embedded dashboard page in a real headless browser (Debian's
// chromium): a loopback HTTP server in the test serves the page and fixed
// answers for the host's JSON API, and the test reads the document after
// the page's scripts ran, its console, and screenshots (phone, wall screen,
// phone in dark colours) left in the build tree for a person to look at.
#include "ryvhost/net/http/dashboard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/headless_browser.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::BrowserOptions;
using ryv::testing::BrowserRun;

struct Reply {
  int status = 200;
  std::string type = "application/json";
  std::string body;
  bool hang_up = false;  // close without answering, as a dead host would
};

// A tiny HTTP/1.1 server on a loopback port the kernel picks: one request
// per connection, each on its own thread, answered by `handler` from the
// request target and closed.
class FixtureServer {
 public:
  using Handler = std::function<Reply(const std::string& path, const std::string& query)>;

  explicit FixtureServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("cannot listen on the loopback address");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FixtureServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Every request target so far, in arrival order.
  std::vector<std::string> targets() const {
    const std::lock_guard lock(mutex_);
    return targets_;
  }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string request;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!stop_ && request.find("\r\n\r\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t sp1 = request.find(' ');
    const std::size_t sp2 = sp1 == std::string::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp2 != std::string::npos) {
      const std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        const std::lock_guard lock(mutex_);
        targets_.push_back(target);
      }
      const std::size_t q = target.find('?');
      const Reply r =
          handler_(target.substr(0, q), q == std::string::npos ? "" : target.substr(q + 1));
      if (!r.hang_up) {
        const std::string head =
            "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Not Found") +
            "\r\nContent-Type: " + r.type + "\r\nContent-Length: " + std::to_string(r.body.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
        const std::string all = head + r.body;
        for (std::size_t at = 0; at < all.size();) {
          const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
      }
    }
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only until it is joined
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
};

// --- the fixture data: three units, times relative to the moment asked ---

const char* const kStale = "机房 UPS/2";  // blanks and a slash: the page must encode it
const char* const kStaleInPath = "%E6%9C%BA%E6%88%BF%20UPS%2F2";
constexpr int kHistoryRecords = 50;

std::int64_t now_unix() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string rfc3339(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return text;
}
// A time as the API gives it: RFC 3339 and its Unix-seconds twin.
std::string time_pair(const std::string& key, const std::string& unix_key, std::int64_t unix) {
  return "\"" + key + "\":\"" + rfc3339(unix) + "\",\"" + unix_key + "\":" + std::to_string(unix);
}

// The values as JSON text: the page must show each exactly so.
const std::vector<std::pair<std::string, std::string>> kSignals = {
    {"in_va", "220.1"},  {"in_vb", "219.8"},  {"in_vc", "221"},     {"out_va", "230"},
    {"out_vb", "229.9"}, {"out_vc", "230.2"}, {"out_ia", "12.345"}, {"out_ib", "11.5"},
    {"out_ic", "0"},     {"dc_v", "54"},      {"dc_v2", "-0.5"}};

// The mains lost two minutes ago: ups-1 is on battery since.
constexpr int kOnBatteryFor = 120;

std::string alarm_json(const std::string& unit, std::int64_t now) {
  return "{" + (unit.empty() ? "" : "\"unit\":\"" + unit + "\",") +
         R"("key":"NXR_2","name":"mains voltage abnormal","alarm_id":"2A2417001","instance":1,)"
         R"("level":1,"first_text":"输出电源中断告警","second_text":"主路电压异常",)" +
         time_pair("since", "since_unix", now - kOnBatteryFor) + "}";
}

std::string units_json() {
  const std::int64_t now = now_unix();
  std::string signals;
  for (const auto& [name, value] : kSignals)
    signals += std::string(signals.empty() ? "" : ",") + "{\"name\":\"" + name + "\",\"unit\":\"" +
               (name.find("_i") != std::string::npos ? "A" : "V") + "\",\"value\":" + value + "}";
  return R"({"units":[)"
         R"({"name":"ups-1","data_id":1,"device_type":"nxr","link":"up","link_problem":"",)"
         R"("fresh":true,"rounds_completed":12,"power_state":"on battery",)" +
         time_pair("power_state_since", "power_state_since_unix", now - kOnBatteryFor) + "," +
         time_pair("last_round_time", "last_round_unix", now - 3) + ",\"signals\":[" + signals +
         "],\"alarms\":[" + alarm_json("", now) + "]}," + "{\"name\":\"" + kStale +
         R"(","data_id":2,"device_type":"nxr","link":"down",)"
         R"j("link_problem":"no answer from the unit (3 timeouts)","fresh":false,)j"
         R"("rounds_completed":7,"power_state":"on line","power_state_since":null,)"
         R"("power_state_since_unix":null,)" +
         time_pair("last_round_time", "last_round_unix", now - 600) +
         R"(,"signals":[],"alarms":[]},)" +
         R"({"name":"ups-3","data_id":3,"device_type":"nxr","link":"unknown","link_problem":"",)"
         R"("fresh":false,"rounds_completed":0,"last_round_time":null,"last_round_unix":null,)"
         R"("power_state":"on line","power_state_since":null,"power_state_since_unix":null,)"
         R"("signals":[],"alarms":[]}]})";
}

std::string alarms_json() {
  const std::int64_t now = now_unix();
  return "{\"active\":[" + alarm_json("ups-1", now) + "],\"events\":[{" +
         time_pair("time", "time_unix", now - kOnBatteryFor) +
         R"(,"unit":"ups-1","event":"raised","key":"NXR_2","name":"mains voltage abnormal",)"
         R"("alarm_id":"2A2417001","instance":1,)"
         R"("level":1,"first_text":"输出电源中断告警","second_text":"主路电压异常"},{)" +
         time_pair("time", "time_unix", now - 900) +
         R"(,"unit":"ups-1","event":"cleared","key":"NXR_5","name":"battery voltage low",)"
         R"("alarm_id":"2A2417004","instance":1,)"
         R"("level":2,"first_text":"电池电压低告警","second_text":"电池欠压"}]})";
}

std::int64_t query_number(const std::string& query, const std::string& name, std::int64_t none) {
  const std::regex pattern("(^|&)" + name + "=(-?[0-9]+)");
  std::smatch m;
  return std::regex_search(query, m, pattern) ? std::stoll(m[2]) : none;
}

// A record a minute for the last 50 minutes, filtered by the query as the
// host would (each record in a slice of its own, for as many points as the
// dashboard asks).
std::string history_json(const std::string& query) {
  const std::int64_t now = now_unix();
  const std::int64_t since = query_number(query, "since", 0);
  const std::int64_t until = query_number(query, "until", now + 3600);
  const std::int64_t points = query_number(query, "points", 100000);
  std::string records;
  int count = 0;
  for (int k = 0; k < kHistoryRecords && count < points; ++k) {
    const std::int64_t t = now - 30 - 60 * (kHistoryRecords - 1 - k);
    if (t < since || t > until) continue;
    ++count;
    const double wave = std::sin(k / 5.0);
    std::string signals;
    for (const auto& [name, value] : kSignals)
      signals += std::string(signals.empty() ? "" : ",") + "\"" + name +
                 "\":" + std::to_string(std::stod(value) + wave * 2);
    records += std::string(records.empty() ? "" : ",") + "{" + time_pair("time", "time_unix", t) +
               ",\"signals\":{" + signals + "},\"status\":[" + (k > 40 ? "\"NXR_2\"" : "") + "]}";
  }
  return R"({"unit":"ups-1","records":[)" + records + "]}";
}

Reply not_found() { return {404, "application/json", R"({"error":"no such route"})"}; }

Reply host_api(const std::string& path, const std::string& query) {
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(ryvhost::dashboard_page())};
  if (path == "/api/v1/units") return {200, "application/json", units_json()};
  if (path == "/api/v1/alarms") return {200, "application/json", alarms_json()};
  if (path == "/api/v1/units/ups-1/history") return {200, "application/json", history_json(query)};
  if (path == std::string("/api/v1/units/") + kStaleInPath + "/history")
    return {200, "application/json", R"({"unit":"x","records":[]})"};
  if (path == "/api/v1/units/ups-3/history")
    return {200, "application/json", R"({"unit":"ups-3","records":[]})"};
  return not_found();
}

using ryv::testing::card;
using ryv::testing::element;
using ryv::testing::text_at;

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += "  " + l + "\n";
  return all;
}

class DashboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ryv::testing::chromium_available())
      GTEST_SKIP() << ryv::testing::kChromiumPath
                   << " is missing: install Debian's chromium (and fonts-wqy-microhei for the "
                      "Chinese alarm texts) to run the dashboard in a browser";
  }
};

// The browser fixture itself: without this, "no console messages" below
// could hold only because none are caught.
TEST_F(DashboardTest, FixtureCatchesConsoleErrors) {
  FixtureServer server([](const std::string& path, const std::string&) {
    if (path != "/") return not_found();
    return Reply{200, "text/html; charset=utf-8",
                 "<!DOCTYPE html><meta charset=utf-8><link rel=icon href=\"data:,\">"
                 "<p id=x>before</p><script>console.error('deliberate 错误');"
                 "document.getElementById('x').textContent='after';"
                 "null.boom();</script>"};
  });
  const BrowserRun run = ryv::testing::load_page(server.url());
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_NE(run.dom.find("<p id=\"x\">after</p>"), std::string::npos) << run.dom;
  ASSERT_EQ(run.console.size(), 2u) << joined(run.console);
  EXPECT_NE(run.console[0].find("deliberate 错误"), std::string::npos) << run.console[0];
  EXPECT_NE(run.console[1].find("Uncaught TypeError"), std::string::npos) << run.console[1];
}

TEST_F(DashboardTest, ShowsUnitsAlarmsAndHistory) {
  FixtureServer server(host_api);
  const BrowserRun run = ryv::testing::load_page(server.url());
  ASSERT_EQ(run.status, 0) << run.log;
  const std::string& dom = run.dom;
  EXPECT_TRUE(run.console.empty()) << "console:\n" << joined(run.console);
  for (const std::string& target : server.targets())
    EXPECT_NE(host_api(target.substr(0, target.find('?')), "").status, 404) << target;

  EXPECT_EQ(text_at(dom, "id=\"status\"").rfind("live · updated ", 0), 0u)
      << text_at(dom, "id=\"status\"");
  EXPECT_NE(dom.find("data-state=\"ok\""), std::string::npos);

  const std::string up = card(dom, "ups-1");
  ASSERT_FALSE(up.empty()) << dom;
  EXPECT_EQ(text_at(up, "data-field=\"device-type\""), "nxr");
  // With the link up the badge is the power state, and the card is marked.
  EXPECT_EQ(text_at(up, "data-link=\"up\""), "on battery");
  EXPECT_EQ(up.rfind("data-unit=\"ups-1\" data-power=\"on battery\"", 0), 0u) << up;
  EXPECT_EQ(text_at(dom, "data-power-unit=\"ups-1\"").rfind("ups-1 on battery since ", 0), 0u)
      << element(dom, "id=\"power-banner\"", "</section>");
  EXPECT_EQ(text_at(up, "data-field=\"rounds\""), "12");
  EXPECT_NE(text_at(up, "data-field=\"last-round\"").find("s ago"), std::string::npos) << up;
  for (const auto& [name, value] : kSignals)
    EXPECT_EQ(text_at(up, "data-signal=\"" + name + "\""), value) << name;
  EXPECT_EQ(up.find("no fresh data"), std::string::npos);

  const std::string alarm = element(up, "data-alarm-key=\"NXR_2\"", "</li>");
  EXPECT_NE(alarm.find("输出电源中断告警"), std::string::npos) << up;
  EXPECT_NE(alarm.find("主路电压异常"), std::string::npos) << up;
  // The English name comes first, the texts of the unit's panel after it.
  EXPECT_EQ(text_at(alarm, "data-field=\"alarm-name\""), "mains voltage abnormal") << alarm;
  EXPECT_LT(alarm.find("data-field=\"alarm-name\""), alarm.find("输出电源中断告警")) << alarm;

  // The plot spans the hour asked for: every record of the hour is a point.
  const std::string plot = element(up, "data-plot=\"in_v\"", "</svg>");
  ASSERT_FALSE(plot.empty()) << up;
  EXPECT_NE(
      plot.find("data-series=\"in_va\" data-points=\"" + std::to_string(kHistoryRecords) + "\""),
      std::string::npos)
      << plot;
  int history_asks = 0;
  for (const std::string& target : server.targets())
    if (target.rfind("/api/v1/units/ups-1/history?", 0) == 0) {
      ++history_asks;
      const std::string query = target.substr(target.find('?') + 1);
      EXPECT_EQ(query_number(query, "points", 0), 2000) << target;
      EXPECT_EQ(query_number(query, "limit", 0), 0) << target << ": the points' own count";
      EXPECT_EQ(query_number(query, "until", 0) - query_number(query, "since", 0), 3600) << target;
    }
  EXPECT_GT(history_asks, 0) << joined(server.targets());

  const std::string stale = card(dom, kStale);
  ASSERT_FALSE(stale.empty()) << dom;
  EXPECT_EQ(text_at(stale, "data-link="), "link down");
  EXPECT_EQ(text_at(stale, "data-field=\"link-problem\""), "no answer from the unit (3 timeouts)");
  EXPECT_EQ(text_at(stale, "data-field=\"no-fresh-data\""), "no fresh data");
  EXPECT_EQ(stale.find("data-signal="), std::string::npos) << stale;
  EXPECT_EQ(stale.find("data-alarm-key="), std::string::npos) << stale;
  // Its history was asked for under its encoded name, and was empty.
  EXPECT_EQ(text_at(stale, "data-field=\"no-history\""), "no history in this range") << stale;

  const std::string never = card(dom, "ups-3");
  EXPECT_EQ(text_at(never, "data-link="), "link unknown");
  EXPECT_EQ(text_at(never, "data-field=\"last-round\""), "no round yet");

  // The log, newest first, with both texts of each event.
  const std::string log = element(dom, "id=\"alarm-log\"", "</ol>");
  const std::size_t raise = log.find("data-event=\"raised\" data-event-key=\"NXR_2\"");
  const std::size_t clear = log.find("data-event=\"cleared\" data-event-key=\"NXR_5\"");
  ASSERT_NE(raise, std::string::npos) << log;
  ASSERT_NE(clear, std::string::npos) << log;
  EXPECT_LT(raise, clear);
  EXPECT_NE(log.find("输出电源中断告警 · 主路电压异常"), std::string::npos) << log;
  EXPECT_NE(log.find("电池电压低告警 · 电池欠压"), std::string::npos) << log;
  for (const auto& [event, name, texts] :
       {std::tuple{"data-event=\"raised\" data-event-key=\"NXR_2\"", "mains voltage abnormal",
                   "输出电源中断告警 · 主路电压异常"},
        std::tuple{"data-event=\"cleared\" data-event-key=\"NXR_5\"", "battery voltage low",
                   "电池电压低告警 · 电池欠压"}}) {
    const std::string row = element(log, event, "</li>");
    EXPECT_EQ(text_at(row, "data-field=\"alarm-name\""), name) << row;
    EXPECT_LT(row.find("data-field=\"alarm-name\""), row.find(texts)) << row;
  }
}

// A time as the page writes it: local, with the date unless it is today.
std::string page_time(std::int64_t unix) {
  const std::time_t t = static_cast<std::time_t>(unix);
  const std::time_t now = std::time(nullptr);
  std::tm at{};
  std::tm today{};
  ::localtime_r(&t, &at);
  ::localtime_r(&now, &today);
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  char text[40];
  std::strftime(text, sizeof text, same_day ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &at);
  return text;
}

// A unit of /api/v1/units in a given link and power state, with no signals
// and no alarms: the page must go by the state words alone.
struct PowerCase {
  std::string unit;
  std::string link;
  bool fresh;
  std::string power_state;
  bool since_known;
  std::string badge;  // what the card's badge says
  bool in_banner;
  std::string banner_note;  // after the unit, the state and the time in its banner line
};

std::string power_unit_json(const PowerCase& c, std::int64_t since) {
  return "{\"name\":\"" + c.unit + R"(","data_id":1,"device_type":"nxr","link":")" + c.link +
         R"(","link_problem":")" + (c.link == "down" ? "no answer from the unit" : "") +
         R"(","fresh":)" + (c.fresh ? "true" : "false") +
         R"(,"rounds_completed":1,"last_round_time":null,"last_round_unix":null,"power_state":")" +
         c.power_state + "\"," +
         (c.since_known ? time_pair("power_state_since", "power_state_since_unix", since)
                        : R"("power_state_since":null,"power_state_since_unix":null)") +
         R"(,"signals":[],"alarms":[]})";
}

// Serves `units_answer()` as the units, nothing in the alarm log and no
// history.
Reply power_host(const std::string& path, const std::function<std::string()>& units_answer) {
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(ryvhost::dashboard_page())};
  if (path == "/api/v1/units") return {200, "application/json", units_answer()};
  if (path == "/api/v1/alarms") return {200, "application/json", R"({"active":[],"events":[]})"};
  if (path.ends_with("/history")) return {200, "application/json", R"({"records":[]})"};
  return not_found();
}

// The lines of the banner as (unit, state, text), in page order.
std::vector<std::tuple<std::string, std::string, std::string>> banner_lines(
    const std::string& dom) {
  const std::string banner = element(dom, "id=\"power-banner\"", "</section>");
  static const std::regex line("data-power-unit=\"([^\"]*)\" data-power=\"([^\"]*)\">([^<]*)<");
  std::vector<std::tuple<std::string, std::string, std::string>> found;
  for (std::sregex_iterator m(banner.begin(), banner.end(), line), end; m != end; ++m)
    found.emplace_back((*m)[1], (*m)[2], (*m)[3]);
  return found;
}

// Every power state on the badge, the card and the banner; a link that is
// not up comes first on the badge, and in the banner the state is only the
// last one known.
TEST_F(DashboardTest, ThePowerStateIsOnTheBadgeTheCardAndTheBanner) {
  const PowerCase cases[] = {
      {"ups-1", "up", true, "on line", false, "on line", false, ""},
      {"ups-2", "up", true, "on battery", true, "on battery", true, ""},
      {"ups-3", "up", true, "low battery", true, "low battery", true, ""},
      {"ups-4", "up", true, "forced shutdown", false, "forced shutdown", true, ""},
      {"ups-5", "up", false, "on battery", true, "on battery", true,
       " (last known: no fresh data)"},
      {"ups-6", "down", false, "on battery", true, "link down", true, " (last known: link down)"},
      {"ups-7", "unknown", false, "on line", false, "link unknown", false, ""},
  };
  const std::int64_t since = now_unix() - 300;
  FixtureServer server([&](const std::string& path, const std::string&) {
    return power_host(path, [&] {
      std::string units;
      for (const PowerCase& c : cases)
        units += (units.empty() ? "" : ",") + power_unit_json(c, since);
      return "{\"units\":[" + units + "]}";
    });
  });
  const BrowserRun run = ryv::testing::load_page(server.url());
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_TRUE(run.console.empty()) << "console:\n" << joined(run.console);

  std::vector<std::tuple<std::string, std::string, std::string>> expected_banner;
  for (const PowerCase& c : cases) {
    const std::string unit_card = card(run.dom, c.unit);
    ASSERT_FALSE(unit_card.empty()) << c.unit << "\n" << run.dom;
    EXPECT_EQ(text_at(unit_card, "data-link=\"" + c.link + "\""), c.badge) << c.unit;
    EXPECT_EQ(
        unit_card.rfind("data-unit=\"" + c.unit + "\" data-power=\"" + c.power_state + "\"", 0), 0u)
        << unit_card;
    if (c.link == "down") {
      EXPECT_EQ(text_at(unit_card, "data-field=\"link-problem\""), "no answer from the unit");
    }
    if (!c.fresh) {
      EXPECT_EQ(text_at(unit_card, "data-field=\"no-fresh-data\""), "no fresh data");
    }
    if (c.in_banner)
      expected_banner.emplace_back(c.unit, c.power_state,
                                   c.unit + " " + c.power_state +
                                       (c.since_known ? " since " + page_time(since) : "") +
                                       c.banner_note);
  }
  const std::string banner = element(run.dom, "id=\"power-banner\"", "</section>");
  EXPECT_EQ(banner_lines(run.dom), expected_banner) << banner;
  EXPECT_EQ(banner.substr(0, banner.find('>')).find("hidden"), std::string::npos) << banner;
}

TEST_F(DashboardTest, SaysWhenTheHostIsUnreachable) {
  FixtureServer server([](const std::string& path, const std::string& query) {
    if (path == "/") return host_api(path, query);
    Reply gone;
    gone.hang_up = true;
    return gone;
  });
  const BrowserRun run = ryv::testing::load_page(server.url());
  ASSERT_EQ(run.status, 0) << run.log;
  EXPECT_EQ(text_at(run.dom, "id=\"status\""), "host unreachable, retrying") << run.dom;
  EXPECT_NE(run.dom.find("data-state=\"error\""), std::string::npos);
  EXPECT_TRUE(run.console.empty()) << "console:\n" << joined(run.console);
}

TEST_F(DashboardTest, ScreenshotsForPhoneAndWall) {
  FixtureServer server(host_api);
  for (const auto& [name, width, height, dark] :
       {std::tuple{"phone", 390, 844, false}, std::tuple{"wall", 1920, 1080, false},
        std::tuple{"phone-dark", 390, 844, true}}) {
    const fs::path png =
        fs::path(RYV_DASHBOARD_SHOTS) / (std::string("dashboard-") + name + ".png");
    fs::remove(png);
    BrowserOptions options;
    options.width = width;
    options.height = height;
    options.dark = dark;
    const BrowserRun run = ryv::testing::screenshot_page(server.url(), png, options);
    ASSERT_EQ(run.status, 0) << run.log;
    std::ifstream in(png, std::ios::binary);
    std::string magic(8, '\0');
    in.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << png;
    EXPECT_TRUE(run.console.empty()) << name << " console:\n" << joined(run.console);
  }
}

// Back on mains: the banner, the stripe and the badge follow the next answer.
TEST_F(DashboardTest, TheBannerGoesWhenTheMainsComeBack) {
  const std::int64_t since = now_unix() - 60;
  std::atomic<int> answers{0};
  FixtureServer server([&](const std::string& path, const std::string&) {
    return power_host(path, [&] {
      const bool first = answers++ == 0;
      return "{\"units\":[" +
             power_unit_json({.unit = "ups-1",
                              .link = "up",
                              .fresh = true,
                              .power_state = first ? "on battery" : "on line",
                              .since_known = first},
                             since) +
             "]}";
    });
  });
  const BrowserRun run = ryv::testing::load_page(server.url());
  ASSERT_EQ(run.status, 0) << run.log;
  ASSERT_GE(answers, 2) << joined(server.targets());
  const std::string banner = element(run.dom, "id=\"power-banner\"", "</section>");
  EXPECT_NE(banner.find(" hidden=\"\""), std::string::npos) << banner;
  EXPECT_TRUE(banner_lines(run.dom).empty()) << banner;
  const std::string unit_card = card(run.dom, "ups-1");
  EXPECT_EQ(unit_card.rfind("data-unit=\"ups-1\" data-power=\"on line\"", 0), 0u) << unit_card;
  EXPECT_EQ(text_at(unit_card, "data-link="), "on line");
}

}  // namespace
