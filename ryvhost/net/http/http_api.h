// What the host's HTTP side answers, apart from the sockets (http_server):
// the dashboard page at "/", the Prometheus metrics at "/metrics" and the
// JSON API under "/api/v1/" (units, units/NAME/history, alarms).
//
// Every answer is built from the host's view of the units
// (live_units) and its history database. What reads the history (a unit's
// history, the alarm log) is read and written out as JSON on the history
// reads (history_access.h), off the loop, with copies of what it needs of the
// live state, and answered once that is done; everything else at once. Only
// GET and HEAD are served; a bad parameter gets 400 and an unknown page,
// unit or parameter name 404 or 400, each with a JSON error. Times go out
// in RFC 3339 with the offset, and as Unix seconds beside them; they come
// in as either.
//
// A request's cost is bounded: a history request examines at most
// kMaxRowsExamined rows of the database (rows_examined), and
// one that could examine more is refused with 400, saying what to narrow.
//
// Threads: the host thread; the reads and their JSON on the history
// reader's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/history/history_access.h"
#include "ryvhost/net/live_units.h"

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
  using Reply = std::function<void(HttpAnswer answer)>;

  static constexpr std::uint64_t kMaxRowsExamined = 20000;

  // `reader` may be null: nothing of the history is served (503); `writer`
  // gives the metrics their count of write errors. REQUIRES: everything
  // outlives the API.
  HttpApi(const LiveUnits& units, const HistoryMarks& writer, HistoryReads* reader, WallClock wall,
          SteadyClock steady = &Clock::now)
      : units_(units), writer_(writer), reader_(reader), wall_(std::move(wall)), steady_(steady) {}

  // The loop whose turn times /metrics shows. REQUIRES: `loop` outlives
  // the API.
  void show_turns_of(const EventLoop& loop) { loop_ = &loop; }

  // `path` as requested, already percent-decoded; `query` its parameters.
  // Calls `reply` once with the answer: within this call, or on the host
  // thread once the history reader has read what it asks for.
  void answer(std::string_view method, std::string_view path,
              const std::map<std::string, std::string>& query, Reply reply);

 private:
  HttpAnswer metrics();
  HttpAnswer units();
  void history(std::string_view unit, const std::map<std::string, std::string>& query,
               Reply& reply);
  void alarms(const std::map<std::string, std::string>& query, Reply& reply);
  // Runs `build` on the history reader and replies with what it gives.
  void read_history(std::function<HttpAnswer(HistoryQueries& store)> build, Reply& reply);

  const LiveUnits& units_;
  const HistoryMarks& writer_;
  HistoryReads* reader_;
  WallClock wall_;
  SteadyClock steady_;
  const EventLoop* loop_ = nullptr;
};

}  // namespace ryvhost
