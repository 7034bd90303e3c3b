// What the host's HTTP side answers, apart from the sockets (http_server):
// the dashboard page at "/", the Prometheus metrics at "/metrics" and the
// JSON API under "/api/v1/" (units, units/NAME/history, alarms).
//
// Every answer is built from the host's live view of the units
// (live_units) and its history database, read through the history writer
// on the host thread. Only GET and HEAD are served; a bad parameter gets
// 400 and an unknown page, unit or parameter name 404 or 400, each with a
// JSON error. Times go out in RFC 3339 with the offset, and as Unix seconds
// beside them; they come in as either.
//
// Threads: the host thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ryvhost/event_loop.h"
#include "ryvhost/history_writer.h"
#include "ryvhost/live_units.h"

namespace ryvhost {

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
};

class HttpApi {
 public:
  using WallClock = std::function<std::int64_t()>;  // Unix seconds
  using SteadyClock = Clock::time_point (*)();

  // REQUIRES: everything outlives the API.
  HttpApi(const LiveUnits& units, HistoryWriter& history, WallClock wall,
          SteadyClock steady = &Clock::now)
      : units_(units), history_(history), wall_(std::move(wall)), steady_(steady) {}

  // The loop whose turn times /metrics shows. REQUIRES: `loop` outlives
  // the API.
  void show_turns_of(const EventLoop& loop) { loop_ = &loop; }
  // The count of MQTT messages refused, for the metrics; none: no MQTT.
  void count_mqtt_refusals(std::function<std::uint64_t()> count) {
    mqtt_refusals_ = std::move(count);
  }

  // `path` as requested, already percent-decoded; `query` its parameters.
  HttpAnswer answer(std::string_view method, std::string_view path,
                    const std::map<std::string, std::string>& query);

 private:
  HttpAnswer metrics();
  HttpAnswer units();
  HttpAnswer history(std::string_view unit, const std::map<std::string, std::string>& query);
  HttpAnswer alarms(const std::map<std::string, std::string>& query);

  const LiveUnits& units_;
  HistoryWriter& history_;
  WallClock wall_;
  SteadyClock steady_;
  const EventLoop* loop_ = nullptr;
  std::function<std::uint64_t()> mqtt_refusals_;
};

}  // namespace ryvhost
