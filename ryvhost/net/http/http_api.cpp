#include "ryvhost/net/http/http_api.h"

#include <algorithm>
#include <optional>
#include <set>

#include "ryvhost/base/text_format.h"
#include "ryvhost/model/alarm_words.h"
#include "ryvhost/model/decoded_record.h"
#include "ryvhost/net/http/dashboard.h"
#include "ryvhost/net/metrics_text.h"
#include "ryvhost/ryvhost.h"

namespace ryvhost {
namespace {

constexpr const char* kJson = "application/json; charset=utf-8";
constexpr int kMaxLimit = 10000;
constexpr std::int64_t kMaxEvery = 366 * 86400;
static_assert(kMaxLimit <= HttpApi::kMaxRowsExamined,
              "the alarm log reads `limit` rows at most, a history request `points` slices");

HttpAnswer json_answer(const Json::Value& v, int status = 200) {
  return {status, kJson, json_line(v) + "\n"};
}

HttpAnswer error(int status, const std::string& why) {
  Json::Value v;
  v["error"] = why;
  return json_answer(v, status);
}

HttpAnswer unreadable() { return error(503, "the history database cannot be read now"); }

// A bad parameter: what 400 says.
struct BadParameter {
  std::string why;
};

const char* link_text(UnitState::Link link) {
  switch (link) {
    case UnitState::Link::up:
      return "up";
    case UnitState::Link::down:
      return "down";
    case UnitState::Link::unknown:
      break;
  }
  return "unknown";
}

// A time as RFC 3339 text and as Unix seconds: `name` and NAME_unix, or the
// name given for the second.
void put_time(Json::Value& into, const std::string& name, std::int64_t unix_seconds,
              const std::string& unix_name = {}) {
  into[name] = rfc3339_text(unix_seconds);
  into[unix_name.empty() ? name + "_unix" : unix_name] = Json::Int64{unix_seconds};
}

// The parameters a request may have, checked against `known`.
class Parameters {
 public:
  Parameters(const std::map<std::string, std::string>& query,
             std::initializer_list<const char*> known)
      : query_(query) {
    for (const auto& parameter : query) {
      const std::string& name = parameter.first;
      const bool ok =
          std::any_of(known.begin(), known.end(), [&](const char* k) { return name == k; });
      if (!ok) throw BadParameter{"unknown parameter \"" + name + "\""};
    }
  }
  std::optional<std::string> text(const char* name) const {
    const auto it = query_.find(name);
    if (it == query_.end()) return std::nullopt;
    return it->second;
  }
  std::int64_t time(const char* name, std::int64_t fallback) const {
    const auto t = text(name);
    if (!t) return fallback;
    const auto parsed = parse_time(*t);
    if (!parsed)
      throw BadParameter{std::string(name) + ": must be Unix seconds or an RFC 3339 time"};
    return *parsed;
  }
  int limit(int fallback) const {
    return static_cast<int>(whole_number("limit", kMaxLimit).value_or(fallback));
  }
  std::optional<std::int64_t> every() const { return whole_number("every", kMaxEvery); }
  std::optional<std::int64_t> points() const { return whole_number("points", kMaxLimit); }

 private:
  std::optional<std::int64_t> whole_number(const char* name, std::int64_t most) const {
    const auto t = text(name);
    if (!t) return std::nullopt;
    if (t->empty() || t->size() > 9 || t->find_first_not_of("0123456789") != std::string::npos ||
        std::stoll(*t) < 1 || std::stoll(*t) > most)
      throw BadParameter{std::string(name) + ": must be a whole number from 1 to " +
                         std::to_string(most)};
    return std::stoll(*t);
  }

 private:
  const std::map<std::string, std::string>& query_;
};

// Exchange outcomes of the unit's line, as the metrics name them.
std::vector<std::pair<std::string, std::uint64_t>> exchanges(const PMBusProtocol::Counters& c) {
  return {{"accepted", c.answers - c.rejected},
          {"repeated", c.repeats},
          {"timed_out", c.timeouts},
          {"refused_bad_frame", c.bad_frames},
          {"refused_unconfirmed", c.unconfirmed},
          {"refused_rtn_error", c.rtn_errors},
          {"refused_rejected", c.rejected},
          {"stray", c.stray},
          {"duplicate", c.duplicates},
          {"echo", c.echoes}};
}

// Every status rule of the unit, raised or not, and whatever else is raised.
std::vector<UnitMetrics::Alarm> alarm_series(const UnitState& unit) {
  std::vector<UnitMetrics::Alarm> series;
  const std::vector<AlarmEvent> active = unit.alarms.active();
  std::set<std::string_view> shown;
  if (const RecordCatalog* catalog = catalog_for(unit.device_type)) {
    for (const StatusItem& item : catalog->status) {
      const auto raised = std::find_if(active.begin(), active.end(), [&](const AlarmEvent& a) {
        return a.signal_key == item.key;
      });
      const unsigned instance =
          item.instance == ryv::kInstanceFromRuleSeq ? 1U : unsigned{item.instance};
      series.push_back({item.key, item.alarm_id, instance, 1, raised != active.end()});
      shown.insert(item.key);
    }
  }
  for (const AlarmEvent& a : active)
    if (shown.count(a.signal_key) == 0)
      series.push_back({a.signal_key, a.alarm_id, a.instance, a.level, true});
  return series;
}

}  // namespace

void HttpApi::answer(std::string_view method, std::string_view path,
                     const std::map<std::string, std::string>& query, Reply reply) {
  if (method != "GET" && method != "HEAD") return reply(error(405, "only GET and HEAD are served"));
  try {
    if (path == "/" || path == "/index.html") {
      if (!query.empty()) throw BadParameter{"the page takes no parameters"};
      return reply({200, "text/html; charset=utf-8", std::string(dashboard_page())});
    }
    if (path == "/metrics") return reply(metrics());
    if (path == "/api/v1/units") {
      Parameters(query, {});
      return reply(units());
    }
    if (path == "/api/v1/alarms") return alarms(query, reply);
    constexpr std::string_view kUnits = "/api/v1/units/";
    constexpr std::string_view kHistory = "/history";
    if (path.size() > kUnits.size() + kHistory.size() && path.substr(0, kUnits.size()) == kUnits &&
        path.substr(path.size() - kHistory.size()) == kHistory)
      return history(path.substr(kUnits.size(), path.size() - kUnits.size() - kHistory.size()),
                     query, reply);
  } catch (const BadParameter& bad) {
    return reply(error(400, bad.why));
  }
  reply(error(404, "no such page"));
}

void HttpApi::read_history(std::function<HttpAnswer(HistoryQueries& store)> build, Reply& reply) {
  if (reader_ == nullptr) return reply(unreadable());
  // Written on the reader's thread, read on this one after the read is
  // done (the reader's hand-over orders the two).
  auto answer = std::make_shared<HttpAnswer>();
  reader_->query(
      [answer, build = std::move(build)](HistoryQueries& store) { *answer = build(store); },
      [answer, reply = std::move(reply)](bool ok) {
        reply(ok ? std::move(*answer) : unreadable());
      });
}

HttpAnswer HttpApi::metrics() {
  const Clock::time_point now = steady_();
  std::vector<UnitMetrics> all;
  const auto bounds = round_duration_bounds();
  for (const LiveUnits::Entry& e : units_.entries()) {
    const UnitState& unit = *e.unit;
    UnitMetrics m;
    m.name = unit.name;
    m.fresh = units_.fresh(e, now);
    if (m.fresh)
      for (const LiveSignal& s : e.signals) m.signals.push_back({std::string(s.name), s.value});
    m.alarms = alarm_series(unit);
    m.link_up = unit.link == UnitState::Link::up;
    if (unit.rounds_completed > 0 || unit.restored)
      m.last_round_unix = static_cast<double>(unit.last_round_time);
    m.rounds_completed = unit.rounds_completed;
    m.rounds_abandoned = unit.rounds_ended - unit.rounds_completed;
    m.exchanges = exchanges(unit.line);
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < bounds.size(); ++i) {
      cumulative += e.duration_counts[i];
      m.round_duration_buckets.push_back({bounds[i], cumulative});
    }
    m.round_duration_count = cumulative + e.duration_counts.back();
    m.round_duration_sum = e.duration_sum;
    all.push_back(std::move(m));
  }
  HostMetrics host{.version = kVersion, .history_write_errors = writer_.write_errors()};
  if (loop_ != nullptr) {
    const EventLoop::TurnTimes& turns = loop_->turn_times();
    for (std::size_t i = 0; i < EventLoop::kTurnBounds.size(); ++i)
      host.loop_turn_buckets.push_back({EventLoop::kTurnBounds[i], turns.within[i]});
    host.loop_turn_count = turns.count;
    host.loop_turn_sum = turns.sum_seconds;
  }
  units_.fill_host_figures(host);
  return {200, "text/plain; version=0.0.4; charset=utf-8", prometheus_text(all, host)};
}

HttpAnswer HttpApi::units() {
  const Clock::time_point now = steady_();
  Json::Value list(Json::arrayValue);
  for (const LiveUnits::Entry& e : units_.entries()) {
    const UnitState& unit = *e.unit;
    Json::Value u;
    u["name"] = unit.name;
    u["data_id"] = unit.data_id;
    u["device_type"] = unit.device_type;
    u["link"] = link_text(unit.link);
    u["link_problem"] = unit.link == UnitState::Link::down ? unit.link_problem : "";
    const bool fresh = units_.fresh(e, now);
    u["fresh"] = fresh;
    u["rounds_completed"] = Json::UInt64{unit.rounds_completed};
    if (unit.rounds_completed > 0 || unit.restored) {
      put_time(u, "last_round_time", unit.last_round_time, "last_round_unix");
    } else {
      u["last_round_time"] = Json::nullValue;
      u["last_round_unix"] = Json::nullValue;
    }
    u["signals"] = Json::arrayValue;
    if (fresh)
      for (const LiveSignal& s : e.signals) {
        Json::Value signal;
        signal["name"] = std::string(s.name);
        signal["unit"] = std::string(s.unit);
        signal["value"] = float_json(s.value);
        u["signals"].append(signal);
      }
    u["power_state"] = units_.power_state_word_of(unit);
    if (const std::optional<std::int64_t> since = power_state_since(unit)) {
      put_time(u, "power_state_since", *since);
    } else {
      u["power_state_since"] = Json::nullValue;
      u["power_state_since_unix"] = Json::nullValue;
    }
    u["alarms"] = Json::arrayValue;
    for (const AlarmEvent& a : unit.alarms.active())
      u["alarms"].append(active_alarm_json(unit.name, unit.device_type, a));
    list.append(u);
  }
  Json::Value doc;
  doc["units"] = list;
  return json_answer(doc);
}

void HttpApi::history(std::string_view unit_name, const std::map<std::string, std::string>& query,
                      Reply& reply) {
  const LiveUnits::Entry* entry = units_.find(unit_name);
  if (entry == nullptr) return reply(error(404, "no unit \"" + std::string(unit_name) + "\""));
  const Parameters p(query, {"since", "until", "limit", "points", "every"});
  const std::int64_t now = wall_();
  const std::int64_t until = p.time("until", now);
  const std::int64_t since = p.time("since", until - 3600);
  const std::optional<std::int64_t> points = p.points();
  const std::optional<std::int64_t> every_asked = p.every();
  if (points && every_asked) throw BadParameter{"points and every: give one of them, not both"};
  // Asked for points, an answer may hold that many unless `limit` asks fewer.
  const int limit = p.limit(points ? static_cast<int>(*points) : 1000);
  if (since > until) throw BadParameter{"since: must not be after until"};
  // `points` cuts the range into that many equal slices from `since` on,
  // so that the points span the whole range; `every` into slices at
  // multiples of its seconds. Either way the first record of each slice,
  // the newest `limit` of them; neither: the newest `limit` records.
  const std::int64_t span = until - since + 1;
  const std::int64_t every = points ? (span + *points - 1) / *points : every_asked.value_or(0);
  const SliceStart start = points ? SliceStart::since : SliceStart::multiples;
  // Only `every` can pass the bound: `points` makes at most kMaxLimit slices.
  const std::uint64_t examined = rows_examined(since, until, every, limit, start);
  if (examined > kMaxRowsExamined)
    throw BadParameter{"every: " + std::to_string(examined) + " slices of " +
                       std::to_string(every) + " s from " + rfc3339_text(since) + " to " +
                       rfc3339_text(until) + ", more than the " + std::to_string(kMaxRowsExamined) +
                       " rows a request may examine: narrow since and until, or widen every"};
  // Copies: the JSON is made on the reader's thread.
  const UnitState& unit = *entry->unit;
  const std::uint32_t data_id = unit.data_id;
  const RecordCatalog* catalog = catalog_for(unit.device_type);
  std::string name = unit.name;
  read_history(
      [=, name = std::move(name)](HistoryQueries& store) {
        const std::vector<StoredRecord> records =
            store.records_between(data_id, since, until, every, limit, start);
        Json::Value list(Json::arrayValue);
        for (const StoredRecord& r : records) {
          Json::Value v;
          put_time(v, "time", r.round_time);
          v["signals"] = Json::objectValue;
          v["status"] = Json::arrayValue;
          if (catalog != nullptr)
            if (const auto d = decode(*catalog, r.bytes)) {
              for (std::size_t i = 0; i < catalog->signals.size(); ++i)
                v["signals"][std::string(catalog->signals[i].name)] = float_json(d->signals[i]);
              for (const StatusItem* s : d->status_set) v["status"].append(s->key);
            }
          list.append(v);
        }
        Json::Value doc;
        doc["unit"] = name;
        doc["records"] = list;
        return json_answer(doc);
      },
      reply);
}

void HttpApi::alarms(const std::map<std::string, std::string>& query, Reply& reply) {
  const Parameters p(query, {"unit", "since", "until", "limit"});
  std::optional<std::uint32_t> data_id;
  const LiveUnits::Entry* only = nullptr;
  if (const auto name = p.text("unit")) {
    only = units_.find(*name);
    if (only == nullptr) return reply(error(404, "no unit \"" + *name + "\""));
    data_id = only->unit->data_id;
  }
  const std::int64_t until = p.time("until", wall_());
  const std::int64_t since = p.time("since", 0);
  // A walk back in time from `until` through the log's index by time:
  // never more rows than `limit`, within kMaxRowsExamined.
  const int limit = p.limit(100);
  if (since > until) throw BadParameter{"since: must not be after until"};
  Json::Value active(Json::arrayValue);
  for (const LiveUnits::Entry& e : units_.entries()) {
    if (only != nullptr && &e != only) continue;
    for (const AlarmEvent& a : e.unit->alarms.active())
      active.append(active_alarm_json(e.unit->name, e.unit->device_type, a));
  }
  read_history(
      [=, active = std::move(active)](HistoryQueries& store) {
        const std::vector<StoredAlarmEvent> stored =
            store.alarm_events_between(data_id, since, until, limit);
        Json::Value events(Json::arrayValue);
        for (const StoredAlarmEvent& s : stored) events.append(alarm_event_json(s));
        Json::Value doc;
        doc["active"] = active;
        doc["events"] = events;
        return json_answer(doc);
      },
      reply);
}

}  // namespace ryvhost
