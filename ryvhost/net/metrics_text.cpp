#include "ryvhost/net/metrics_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <initializer_list>
#include <string_view>

#include "ryvhost/base/text_format.h"

namespace ryvhost {
namespace {

constexpr double kRoundDurationBounds[] = {0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 30};

// One signal family and the query names that feed it, each under its own
// value of the family's label.
struct SignalFamily {
  std::string_view name, help, label;
  struct Source {
    std::string_view signal, label_value;
  };
  std::array<Source, 3> sources;  // an empty signal ends the list
};

constexpr SignalFamily kSignalFamilies[] = {
    {"ryvhost_input_voltage_volts",
     "Input voltage of a phase at the last round.",
     "phase",
     {{{"in_va", "a"}, {"in_vb", "b"}, {"in_vc", "c"}}}},
    {"ryvhost_output_voltage_volts",
     "Output voltage of a phase at the last round.",
     "phase",
     {{{"out_va", "a"}, {"out_vb", "b"}, {"out_vc", "c"}}}},
    {"ryvhost_output_current_amperes",
     "Output current of a phase at the last round.",
     "phase",
     {{{"out_ia", "a"}, {"out_ib", "b"}, {"out_ic", "c"}}}},
    {"ryvhost_dc_voltage_volts",
     "Voltage of a DC bus at the last round.",
     "bus",
     {{{"dc_v", "1"}, {"dc_v2", "2"}}}},
};

// The forms the text format reads: shortest exact digits, NaN, +Inf, -Inf.
template <std::floating_point T>
std::string number_text(T value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

using Label = std::pair<std::string_view, std::string_view>;

class Body {
 public:
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  void sample(std::string_view name, std::initializer_list<Label> labels, std::string_view value) {
    text_.append(name);
    char separator = '{';
    for (const auto& [label, label_value] : labels) {
      text_.push_back(separator);
      text_.append(label).append("=\"");
      append_escaped(label_value);
      text_.push_back('"');
      separator = ',';
    }
    if (labels.size() != 0) text_.push_back('}');
    text_.append(" ").append(value).append("\n");
  }
  std::string take() { return std::move(text_); }

 private:
  // The text format's escapes, in a value made valid UTF-8 first: a scrape
  // with one byte that is not is refused whole.
  void append_escaped(std::string_view value) {
    const bool ascii = std::all_of(value.begin(), value.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      append_valid_escaped(valid_utf8(value));
      return;
    }
    append_valid_escaped(value);
  }
  void append_valid_escaped(std::string_view value) {
    for (const char c : value) {
      if (c == '\\') {
        text_.append("\\\\");
      } else if (c == '"') {
        text_.append("\\\"");
      } else if (c == '\n') {
        text_.append("\\n");
      } else {
        text_.push_back(c);
      }
    }
  }
  std::string text_;
};

void signal_samples(Body& body, const SignalFamily& family, const UnitMetrics& unit) {
  if (!unit.fresh) return;
  for (const auto& source : family.sources) {
    if (source.signal.empty()) break;
    const auto found = std::find_if(unit.signals.begin(), unit.signals.end(),
                                    [&](const auto& s) { return s.first == source.signal; });
    if (found == unit.signals.end()) continue;
    body.sample(family.name, {{"unit", unit.name}, {family.label, source.label_value}},
                number_text(found->second));
  }
}

void histogram_samples(Body& body, const UnitMetrics& unit) {
  const auto bucket = [&](std::string_view le, std::uint64_t count) {
    body.sample("ryvhost_round_duration_seconds_bucket", {{"unit", unit.name}, {"le", le}},
                std::to_string(count));
  };
  if (unit.round_duration_buckets.empty() && unit.round_duration_count == 0) {
    // No round yet: the usual buckets at zero, so the series stay the same
    // from the first scrape on.
    for (const double bound : kRoundDurationBounds) bucket(number_text(bound), 0);
  }
  for (const auto& [bound, count] : unit.round_duration_buckets) bucket(number_text(bound), count);
  bucket("+Inf", unit.round_duration_count);
  body.sample("ryvhost_round_duration_seconds_sum", {{"unit", unit.name}},
              number_text(unit.round_duration_sum));
  body.sample("ryvhost_round_duration_seconds_count", {{"unit", unit.name}},
              std::to_string(unit.round_duration_count));
}

// The families with samples per unit.
struct UnitFamily {
  std::string_view name, type, help;
  void (*samples)(Body&, const UnitMetrics&);
};

constexpr UnitFamily kUnitFamilies[] = {
    {"ryvhost_alarm_active", "gauge", "1 while the alarm is active, 0 while it is clear.",
     [](Body& body, const UnitMetrics& unit) {
       for (const auto& alarm : unit.alarms) {
         body.sample("ryvhost_alarm_active",
                     {{"unit", unit.name},
                      {"key", alarm.key},
                      {"alarm_id", alarm.alarm_id},
                      {"instance", std::to_string(alarm.instance)},
                      {"level", std::to_string(alarm.level)}},
                     alarm.active ? "1" : "0");
       }
     }},
    {"ryvhost_link_up", "gauge", "1 while the serial link to the unit is up.",
     [](Body& body, const UnitMetrics& unit) {
       body.sample("ryvhost_link_up", {{"unit", unit.name}}, unit.link_up ? "1" : "0");
     }},
    {"ryvhost_last_round_timestamp_seconds", "gauge",
     "Unix time at which the unit's last round completed.",
     [](Body& body, const UnitMetrics& unit) {
       if (!unit.last_round_unix) return;
       body.sample("ryvhost_last_round_timestamp_seconds", {{"unit", unit.name}},
                   number_text(*unit.last_round_unix));
     }},
    {"ryvhost_rounds_total", "counter", "Polling rounds since start, by how they ended.",
     [](Body& body, const UnitMetrics& unit) {
       body.sample("ryvhost_rounds_total", {{"unit", unit.name}, {"result", "completed"}},
                   std::to_string(unit.rounds_completed));
       body.sample("ryvhost_rounds_total", {{"unit", unit.name}, {"result", "abandoned"}},
                   std::to_string(unit.rounds_abandoned));
     }},
    {"ryvhost_exchanges_total", "counter", "Frame exchanges with the unit since start, by outcome.",
     [](Body& body, const UnitMetrics& unit) {
       for (const auto& [result, count] : unit.exchanges) {
         body.sample("ryvhost_exchanges_total", {{"unit", unit.name}, {"result", result}},
                     std::to_string(count));
       }
     }},
    {"ryvhost_round_duration_seconds", "histogram", "Time a completed polling round took.",
     histogram_samples},
};

}  // namespace

std::span<const double> round_duration_bounds() { return kRoundDurationBounds; }

void observe_round_duration(UnitMetrics& unit, double seconds) {
  auto& buckets = unit.round_duration_buckets;
  if (buckets.empty()) {
    for (const double bound : kRoundDurationBounds) buckets.emplace_back(bound, 0);
  }
  for (auto& [bound, count] : buckets) {
    if (seconds <= bound) ++count;
  }
  ++unit.round_duration_count;
  unit.round_duration_sum += seconds;
}

std::string prometheus_text(const std::vector<UnitMetrics>& units, const HostMetrics& host) {
  Body body;
  for (const SignalFamily& family : kSignalFamilies) {
    body.family(family.name, "gauge", family.help);
    for (const UnitMetrics& unit : units) signal_samples(body, family, unit);
  }
  for (const UnitFamily& family : kUnitFamilies) {
    body.family(family.name, family.type, family.help);
    for (const UnitMetrics& unit : units) family.samples(body, unit);
  }
  body.family("ryvhost_history_write_errors_total", "counter",
              "History records that could not be written since start.");
  body.sample("ryvhost_history_write_errors_total", {}, std::to_string(host.history_write_errors));
  body.family("ryvhost_loop_turn_seconds", "histogram",
              "How long the host loop's turns take; in a turn every unit and client waits.");
  for (const auto& [bound, count] : host.loop_turn_buckets)
    body.sample("ryvhost_loop_turn_seconds_bucket", {{"le", number_text(bound)}},
                std::to_string(count));
  body.sample("ryvhost_loop_turn_seconds_bucket", {{"le", "+Inf"}},
              std::to_string(host.loop_turn_count));
  body.sample("ryvhost_loop_turn_seconds_sum", {}, number_text(host.loop_turn_sum));
  body.sample("ryvhost_loop_turn_seconds_count", {}, std::to_string(host.loop_turn_count));
  body.family("ryvhost_mqtt_refused_publishes_total", "counter",
              "MQTT messages the client library refused to publish since start; each was "
              "skipped.");
  if (host.mqtt_refused_publishes)
    body.sample("ryvhost_mqtt_refused_publishes_total", {},
                std::to_string(*host.mqtt_refused_publishes));
  body.family("ryvhost_build_info", "gauge", "Always 1; the labels tell the host's build.");
  body.sample("ryvhost_build_info", {{"version", host.version}}, "1");
  return body.take();
}

}  // namespace ryvhost
