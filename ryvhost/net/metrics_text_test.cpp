// The scrape body: exact sample lines and escaping, signals only of fresh
// units, cumulative round-duration buckets, every family declared once with
// its samples together, and a body that promtool accepts.
#include "ryvhost/net/metrics_text.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"

namespace {

using ryvhost::HostMetrics;
using ryvhost::UnitMetrics;

const std::vector<std::pair<std::string, float>> kEverySignal = {
    {"in_va", 220.3F},  {"in_vb", 219.9F},  {"in_vc", 221.F},  {"out_va", 230.F},
    {"out_vb", 229.8F}, {"out_vc", 230.1F}, {"out_ia", 12.5F}, {"out_ib", 0.1F},
    {"out_ic", 11.F},   {"dc_v", 54.1F},    {"dc_v2", -54.2F}};

// One fresh unit with every signal, one stale unit whose name needs escaping.
std::vector<UnitMetrics> two_units() {
  UnitMetrics fresh{
      .name = "机房-1",
      .fresh = true,
      .signals = kEverySignal,
      .alarms = {{"in_va", "2A2430401", 3, 2, true}, {"NXR_2", "2A2417001", 1, 1, false}},
      .link_up = true,
      .last_round_unix = 1700000000.25,
      .rounds_completed = 120,
      .rounds_abandoned = 3,
      .exchanges = {{"accepted", 4000}, {"timed_out", 7}, {"refused_bad_frame", 2}}};
  for (const double seconds : {0.5, 0.75, 2.0, 40.0})
    ryvhost::observe_round_duration(fresh, seconds);
  UnitMetrics stale{.name = "hall \"a\"\\b\nwest",
                    .fresh = false,
                    .signals = kEverySignal,
                    .alarms = {{"out_ia", "2A2417002", 0, 3, true}},
                    .exchanges = {{"timed_out", 9}}};
  return {fresh, stale};
}
const HostMetrics kHost{.version = "1.4.0",
                        .history_write_errors = 2,
                        .loop_turn_buckets = {{0.01, 900}, {0.05, 998}, {1, 1000}},
                        .loop_turn_count = 1001,
                        .loop_turn_sum = 3.5};

std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> lines;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The sample lines (no comments) whose metric name starts with `prefix`.
std::vector<std::string> samples_of(const std::string& body, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines_of(body)) {
    if (line.starts_with(prefix) && line.find_first_of("{ ") == prefix.size()) {
      found.push_back(line);
    }
  }
  return found;
}

TEST(MetricsText, TwoUnitsGiveExactSampleLines) {
  const std::string body = ryvhost::prometheus_text(two_units(), kHost);
  ASSERT_TRUE(body.ends_with('\n'));
  const auto lines = lines_of(body);
  const std::set<std::string> present(lines.begin(), lines.end());
  const char* const expected[] = {
      R"(ryvhost_input_voltage_volts{unit="机房-1",phase="a"} 220.3)",
      R"(ryvhost_input_voltage_volts{unit="机房-1",phase="c"} 221)",
      R"(ryvhost_output_voltage_volts{unit="机房-1",phase="b"} 229.8)",
      R"(ryvhost_output_current_amperes{unit="机房-1",phase="b"} 0.1)",
      R"(ryvhost_dc_voltage_volts{unit="机房-1",bus="1"} 54.1)",
      R"(ryvhost_dc_voltage_volts{unit="机房-1",bus="2"} -54.2)",
      R"(ryvhost_alarm_active{unit="机房-1",key="in_va",alarm_id="2A2430401",instance="3",level="2"} 1)",
      R"(ryvhost_alarm_active{unit="机房-1",key="NXR_2",alarm_id="2A2417001",instance="1",level="1"} 0)",
      R"(ryvhost_alarm_active{unit="hall \"a\"\\b\nwest",key="out_ia",alarm_id="2A2417002",instance="0",level="3"} 1)",
      R"(ryvhost_link_up{unit="机房-1"} 1)",
      R"(ryvhost_link_up{unit="hall \"a\"\\b\nwest"} 0)",
      R"(ryvhost_last_round_timestamp_seconds{unit="机房-1"} 1700000000.25)",
      R"(ryvhost_rounds_total{unit="机房-1",result="completed"} 120)",
      R"(ryvhost_rounds_total{unit="机房-1",result="abandoned"} 3)",
      R"(ryvhost_rounds_total{unit="hall \"a\"\\b\nwest",result="completed"} 0)",
      R"(ryvhost_exchanges_total{unit="机房-1",result="accepted"} 4000)",
      R"(ryvhost_exchanges_total{unit="hall \"a\"\\b\nwest",result="timed_out"} 9)",
      R"(ryvhost_round_duration_seconds_bucket{unit="机房-1",le="0.05"} 0)",
      R"(ryvhost_round_duration_seconds_bucket{unit="机房-1",le="1"} 2)",
      R"(ryvhost_round_duration_seconds_sum{unit="机房-1"} 43.25)",
      R"(ryvhost_history_write_errors_total 2)",
      R"(ryvhost_loop_turn_seconds_bucket{le="0.05"} 998)",
      R"(ryvhost_loop_turn_seconds_bucket{le="+Inf"} 1001)",
      R"(ryvhost_loop_turn_seconds_sum 3.5)",
      R"(ryvhost_loop_turn_seconds_count 1001)",
      R"(ryvhost_build_info{version="1.4.0"} 1)",
  };
  for (const char* line : expected) EXPECT_TRUE(present.contains(line)) << line << "\n" << body;
  EXPECT_EQ(samples_of(body, "ryvhost_last_round_timestamp_seconds").size(), 1U)
      << "only the unit whose last round is known";
}

TEST(MetricsText, SignalsOnlyOfFreshUnitsAndOnlyThoseGiven) {
  struct Case {
    const char* name;
    UnitMetrics unit;
    std::vector<std::string> expected;  // the signal samples, in order
  };
  const Case cases[] = {
      {"stale unit with every signal", {.name = "u", .fresh = false, .signals = kEverySignal}, {}},
      {"fresh unit with two signals",
       {.name = "u", .fresh = true, .signals = {{"dc_v2", 27.F}, {"in_vb", 230.5F}}},
       {R"(ryvhost_input_voltage_volts{unit="u",phase="b"} 230.5)",
        R"(ryvhost_dc_voltage_volts{unit="u",bus="2"} 27)"}},
      {"unknown names and a name given twice",
       {.name = "u", .fresh = true, .signals = {{"bat_v", 1.F}, {"out_ic", 2.F}, {"out_ic", 3.F}}},
       {R"(ryvhost_output_current_amperes{unit="u",phase="c"} 2)"}},
  };
  const char* const families[] = {"ryvhost_input_voltage_volts", "ryvhost_output_voltage_volts",
                                  "ryvhost_output_current_amperes", "ryvhost_dc_voltage_volts"};
  for (const Case& c : cases) {
    const std::string body = ryvhost::prometheus_text({c.unit}, kHost);
    std::vector<std::string> signals;
    for (const char* family : families) {
      for (const std::string& line : samples_of(body, family)) signals.push_back(line);
    }
    EXPECT_EQ(signals, c.expected) << c.name;
  }
}

TEST(MetricsText, NumbersInTheirShortestExactForm) {
  const struct {
    float value;
    const char* text;
  } cases[] = {
      {220.3F, "220.3"},
      {230.F, "230"},
      {0.1F, "0.1"},
      {1e-7F, "1e-07"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "+Inf"},
      {-std::numeric_limits<float>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) {
    const UnitMetrics unit{.name = "u", .fresh = true, .signals = {{"in_va", c.value}}};
    const auto samples =
        samples_of(ryvhost::prometheus_text({unit}, kHost), "ryvhost_input_voltage_volts");
    EXPECT_EQ(samples,
              std::vector<std::string>{R"(ryvhost_input_voltage_volts{unit="u",phase="a"} )" +
                                       std::string(c.text)});
  }
}

// The (le, count) of a unit's buckets in the order written, and its _count.
struct Histogram {
  std::vector<std::pair<std::string, std::uint64_t>> buckets;
  std::string count;
};
Histogram histogram_of(const std::string& body) {
  Histogram h;
  for (const std::string& line : samples_of(body, "ryvhost_round_duration_seconds_bucket")) {
    const auto le = line.find("le=\"") + 4;
    const auto le_end = line.find('"', le);
    h.buckets.emplace_back(line.substr(le, le_end - le),
                           std::stoull(line.substr(line.rfind(' ') + 1)));
  }
  const auto count = samples_of(body, "ryvhost_round_duration_seconds_count");
  if (count.size() == 1) h.count = count[0].substr(count[0].rfind(' ') + 1);
  return h;
}

TEST(MetricsText, RoundDurationBucketsAreCumulativeUpToInf) {
  struct Case {
    const char* name;
    std::vector<double> rounds;
    std::vector<std::uint64_t> expected;  // by round_duration_bounds(), then +Inf
  };
  const Case cases[] = {
      {"no round yet", {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // A round on a bound counts in that bucket; one past the last only in +Inf.
      {"rounds on and past the bounds", {0.5, 0.75, 2, 40}, {0, 0, 0, 1, 2, 3, 3, 3, 3, 4}},
  };
  for (const Case& c : cases) {
    UnitMetrics unit{.name = "u"};
    for (const double seconds : c.rounds) ryvhost::observe_round_duration(unit, seconds);
    const Histogram h = histogram_of(ryvhost::prometheus_text({unit}, kHost));
    ASSERT_EQ(h.buckets.size(), ryvhost::round_duration_bounds().size() + 1) << c.name;
    std::vector<std::uint64_t> counts;
    for (const auto& [le, count] : h.buckets) counts.push_back(count);
    EXPECT_EQ(counts, c.expected) << c.name;
    EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end())) << c.name;
    EXPECT_EQ(h.buckets.front().first, "0.05") << c.name;
    EXPECT_EQ(h.buckets.back().first, "+Inf") << c.name;
    EXPECT_EQ(h.count, std::to_string(h.buckets.back().second)) << c.name;
  }
}

// The name of the family a sample belongs to: a histogram's samples carry
// suffixes of their own.
std::string family_of(const std::string& sample, const std::map<std::string, std::string>& types) {
  std::string name = sample.substr(0, sample.find_first_of("{ "));
  for (const std::string suffix : {"_bucket", "_sum", "_count"}) {
    if (!name.ends_with(suffix)) continue;
    const std::string base = name.substr(0, name.size() - suffix.size());
    const auto type = types.find(base);
    if (type != types.end() && type->second == "histogram") return base;
  }
  return name;
}

TEST(MetricsText, EveryFamilyDeclaredOnceWithItsSamplesTogether) {
  const std::map<std::string, std::string> expected_types = {
      {"ryvhost_input_voltage_volts", "gauge"},
      {"ryvhost_output_voltage_volts", "gauge"},
      {"ryvhost_output_current_amperes", "gauge"},
      {"ryvhost_dc_voltage_volts", "gauge"},
      {"ryvhost_alarm_active", "gauge"},
      {"ryvhost_link_up", "gauge"},
      {"ryvhost_last_round_timestamp_seconds", "gauge"},
      {"ryvhost_rounds_total", "counter"},
      {"ryvhost_exchanges_total", "counter"},
      {"ryvhost_round_duration_seconds", "histogram"},
      {"ryvhost_history_write_errors_total", "counter"},
      {"ryvhost_loop_turn_seconds", "histogram"},
      {"ryvhost_mqtt_refused_publishes_total", "counter"},
      {"ryvhost_build_info", "gauge"},
  };
  for (const auto& units : {std::vector<UnitMetrics>{}, two_units()}) {
    std::map<std::string, std::string> types;
    std::string help_of, current;  // the HELP line just read; the family being written
    for (const std::string& line : lines_of(ryvhost::prometheus_text(units, kHost))) {
      std::istringstream words(line);
      std::string hash, keyword, name, type;
      if (line.starts_with("# HELP ")) {
        words >> hash >> keyword >> help_of;
      } else if (line.starts_with("# TYPE ")) {
        words >> hash >> keyword >> name >> type;
        EXPECT_EQ(help_of, name) << "HELP right before TYPE";
        EXPECT_TRUE(types.emplace(name, type).second) << "declared twice: " << name;
        current = name;
      } else {
        EXPECT_EQ(family_of(line, types), current) << line;
      }
    }
    EXPECT_EQ(types, expected_types) << units.size() << " units";
  }
}

// The counter of refused MQTT publishes has a sample only while MQTT is on.
TEST(MetricsText, TheRefusedMqttPublishesAreCountedWhileMqttIsOn) {
  EXPECT_TRUE(
      samples_of(ryvhost::prometheus_text({}, kHost), "ryvhost_mqtt_refused_publishes_total")
          .empty());
  HostMetrics with_mqtt = kHost;
  with_mqtt.mqtt_refused_publishes = 3;
  EXPECT_EQ(
      samples_of(ryvhost::prometheus_text({}, with_mqtt), "ryvhost_mqtt_refused_publishes_total"),
      std::vector<std::string>{"ryvhost_mqtt_refused_publishes_total 3"});
}

// A label value from a device or its rule file that is not UTF-8 must not
// make the whole scrape unreadable: its broken bytes become U+FFFD.
std::vector<UnitMetrics> units_with_broken_texts() {
  std::vector<UnitMetrics> units = two_units();
  units.push_back({.name = "ups-\xFF",
                   .alarms = {{"k\xE4\xB8", "2A\xC0\xAF", 1, 1, true}},
                   .exchanges = {{"accepted", 1}}});
  return units;
}

TEST(MetricsText, LabelValuesThatAreNotUtf8AreMadeValid) {
  HostMetrics host = kHost;
  host.mqtt_refused_publishes = 1;
  const std::string body = ryvhost::prometheus_text(units_with_broken_texts(), host);
  const auto lines = lines_of(body);
  const std::set<std::string> present(lines.begin(), lines.end());
  EXPECT_TRUE(present.contains("ryvhost_link_up{unit=\"ups-\xEF\xBF\xBD\"} 0")) << body;
  EXPECT_TRUE(present.contains(
      "ryvhost_alarm_active{unit=\"ups-\xEF\xBF\xBD\",key=\"k\xEF\xBF\xBD\",alarm_id=\"2A"
      "\xEF\xBF\xBD\xEF\xBF\xBD\",instance=\"1\",level=\"1\"} 1"))
      << body;
}

TEST(MetricsText, PromtoolAcceptsTheBody) {
  const char* const promtool = "/usr/bin/promtool";
  if (::access(promtool, X_OK) != 0) {
    GTEST_SKIP() << promtool << " is not installed (Debian's package prometheus brings it)";
  }
  HostMetrics host = kHost;
  host.mqtt_refused_publishes = 1;
  for (const auto& units : {two_units(), units_with_broken_texts()}) {
    ryv::testing::ChildProcess check({promtool, "check", "metrics"}, {}, {},
                                     ryvhost::prometheus_text(units, host));
    EXPECT_EQ(check.wait(std::chrono::seconds(30)), 0) << check.out() << check.err();
    EXPECT_EQ(check.out() + check.err(), "") << "no lint remarks";
  }
}

}  // namespace
