// The HTTP side's history requests over a month of one-second rounds,
// answered as the host answers them: its HTTP server, API and history
// reader, on an event loop of their own in this process, asked over a
// loopback socket.
//
// The database holds 30 days of one unit's rounds, one a second (2,592,000
// NXR records of 1641 bytes), with a second unit's rounds, one every 10 s,
// between them, so that reading one unit's range needs its own index: a
// file of about 6 GB (two records to a page of 4 KiB, as the host's are),
// at kDatabase under /tmp. It is made once (one transaction, one prepared
// insert; under a minute) and used again by later runs while its shape is
// what this program makes; remove it with
//
//     rm /tmp/ryvhost-bench-history-30d.db*
//
// Figures: each request's wall time from the client's side (the dashboard's
// hour, day and week at its 2000 points, and 30 days at 2000 and at the
// most a request may ask, 10000), the points it got, and the
// longest the loop went between two of its deadlines (due every 5 ms)
// while the requests ran; and, for comparison, the query that answered the
// dashboard's hour before, on the index it then used, run directly.
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "ryvhost/history/history_reader.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/history/history_writer.h"
#include "ryvhost/net/http/http_api.h"
#include "ryvhost/net/http/http_server.h"
#include "ryvhost/net/live_units.h"
#include "testing/http_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path kDatabase = "/tmp/ryvhost-bench-history-30d.db";
constexpr std::int64_t kStart = 1793491200;  // 2026-11-01T00:00:00Z
constexpr std::int64_t kSeconds = 30 * 86400;
constexpr std::int64_t kNow = kStart + kSeconds;  // just after the last round
constexpr std::int64_t kSecondUnitEvery = 10;
constexpr std::int64_t kRecords = kSeconds + kSeconds / kSecondUnitEvery;
constexpr std::size_t kRecordSize = 1641;

// Whether the file holds what make_database() writes: its schema, both
// units, the number of rounds and the last one's time and unit.
bool has_its_shape(const fs::path& path) {
  if (!fs::exists(path)) return false;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  const auto one = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    std::int64_t v = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
  };
  const bool ok = one("PRAGMA user_version") == ryvhost::HistoryStore::kSchemaVersion &&
                  one("SELECT count(*) FROM units") == 2 &&
                  one("SELECT max(id) FROM records") == kRecords &&
                  one("SELECT round_time FROM records ORDER BY id DESC LIMIT 1") == kNow - 1 &&
                  one("SELECT data_id FROM records ORDER BY id DESC LIMIT 1") == 1 &&
                  one("SELECT min(round_time) FROM records") == kStart;
  sqlite3_close(db);
  return ok;
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// The host's schema from the store itself; the rounds written straight
// in, without a journal (a file made for reading; the store makes it WAL
// again).
void make_database(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(path.string() + suffix);
  std::cerr << "making " << path << " (30 days of one-second rounds, about 6 GB) ..." << std::endl;
  const auto began = Clock::now();
  {
    ryvhost::HistoryStore store(path, ryvhost::HistoryStore::Mode::read_write);
    store.register_unit(1, "ups-1", "nxr");
    store.register_unit(2, "ups-2", "nxr");
  }
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db, "open");
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                     "PRAGMA cache_size = -262144; BEGIN",
                     nullptr, nullptr, nullptr),
        db, "begin");
  sqlite3_stmt* insert = nullptr;
  check(
      sqlite3_prepare_v2(db, "INSERT INTO records(data_id, round_time, bytes) VALUES (?1, ?2, ?3)",
                         -1, &insert, nullptr),
      db, "prepare");
  std::vector<unsigned char> record(kRecordSize, 0);
  const auto save = [&](int data_id, std::int64_t t) {
    const float in_va = 220.0F + static_cast<float>(t % 100) / 10.0F;
    std::memcpy(record.data() + 4, &in_va, sizeof in_va);  // in_va
    record[83] = t % 3600 < 60 ? 0xF0 : 0;                 // NXR_2 a minute each hour
    sqlite3_bind_int64(insert, 1, data_id);
    sqlite3_bind_int64(insert, 2, t);
    sqlite3_bind_blob(insert, 3, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
    check(sqlite3_step(insert), db, "insert");
    sqlite3_reset(insert);
  };
  for (std::int64_t t = kStart; t < kNow; ++t) {
    if ((t - kStart) % kSecondUnitEvery == 0) save(2, t);
    save(1, t);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT; PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr), db,
        "commit");
  sqlite3_close(db);
  const std::chrono::duration<double> took = Clock::now() - began;
  std::cerr << "made in " << took.count() << " s; remove it with: rm " << path.string() << "*"
            << std::endl;
}

// A deadline every 5 ms, as a unit's next poll is; the longest gap between
// two of them since the last reset.
class Ticker : public ryvhost::Pollable {
 public:
  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override { return next_; }
  void on_deadline(Clock::time_point now) override {
    if (last_ != Clock::time_point{}) {
      const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count();
      if (gap > longest_gap_us) longest_gap_us = gap;
    }
    last_ = now;
    next_ = now + std::chrono::milliseconds(5);
  }
  std::atomic<long> longest_gap_us{0};

 private:
  Clock::time_point last_{};
  Clock::time_point next_ = Clock::now();
};

// The host's HTTP side over the database, on a loop in a thread of its own.
class ServedHistory {
 public:
  ServedHistory() {
    if (!has_its_shape(kDatabase)) make_database(kDatabase);
    std::promise<int> port;
    auto listening = port.get_future();
    thread_ = std::thread([this, &port] { serve(port); });
    port_ = listening.get();
  }
  ~ServedHistory() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  Ticker* ticker() { return ticker_; }

 private:
  void serve(std::promise<int>& port) {
    try {
      ryvhost::EventLoop loop;
      std::ostringstream log_text;
      ryvhost::HostLog log(log_text);
      ryvhost::HistoryWriter writer(nullptr, log);
      ryvhost::UnitState ups1, ups2;
      ups1.name = "ups-1";
      ups1.data_id = 1;
      ups2.name = "ups-2";
      ups2.data_id = 2;
      ups1.device_type = ups2.device_type = "nxr";
      ryvhost::LiveUnits live;
      live.attach(ups1, std::chrono::milliseconds(1000));
      live.attach(ups2, std::chrono::milliseconds(10000));
      ryvhost::HistoryReader reader(kDatabase, std::chrono::milliseconds(2000), log, loop);
      ryvhost::HttpApi api(live, writer, &reader, [] { return kNow; });
      ryvhost::HttpServer server({.listen = {"127.0.0.1:0"}}, api, loop, log);
      Ticker ticker;
      loop.add(ticker);
      ticker_ = &ticker;
      const std::string& address = server.addresses().at(0);
      port.set_value(std::stoi(address.substr(address.rfind(':') + 1)));
      loop.run([this] { return stop_.load(); });
      loop.remove(ticker);
    } catch (...) {
      port.set_exception(std::current_exception());
    }
  }

  std::atomic<bool> stop_{false};
  Ticker* ticker_ = nullptr;
  int port_ = 0;
  std::thread thread_;
};

ServedHistory& served() {
  static ServedHistory history;
  return history;
}

void BM_HistoryRequest(benchmark::State& state, std::int64_t span, int points_asked) {
  ServedHistory& host = served();
  const std::string target = "/api/v1/units/ups-1/history?since=" + std::to_string(kNow - span) +
                             "&until=" + std::to_string(kNow) +
                             "&points=" + std::to_string(points_asked);
  host.ticker()->longest_gap_us = 0;
  std::size_t points = 0, bytes = 0;
  for (auto _ : state) {
    const auto reply = ryv::testing::http_get(host.port(), target);
    if (reply.status != 200) {
      state.SkipWithError(("status " + std::to_string(reply.status) + ": " + reply.body).c_str());
      return;
    }
    bytes = reply.body.size();
    Json::Value doc;
    std::istringstream in(reply.body);
    Json::CharReaderBuilder builder;
    std::string errors;
    state.PauseTiming();  // the client's parsing is not the host's work
    if (Json::parseFromStream(builder, in, &doc, &errors)) points = doc["records"].size();
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(points);
  state.counters["body_KiB"] = static_cast<double>(bytes) / 1024.0;
  state.counters["loop_max_gap_ms"] = static_cast<double>(host.ticker()->longest_gap_us) / 1e3;
}
BENCHMARK_CAPTURE(BM_HistoryRequest, dashboard_hour, 3600, 2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HistoryRequest, dashboard_day, 86400, 2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HistoryRequest, dashboard_week, 7 * 86400, 2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HistoryRequest, month_2000, kSeconds, 2000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HistoryRequest, month_10000, kSeconds, 10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The dashboard's hour as the host read it before: every round of the
// range grouped in one query, on the (data_id, id) index that the planner
// chose then, walking every round of the unit.
void BM_WholeRangeQueryBefore(benchmark::State& state) {
  served();  // the database made
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(kDatabase.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, data_id, round_time, bytes FROM records WHERE id IN ("
                           "SELECT min(id) FROM records INDEXED BY records_by_unit "
                           "WHERE data_id = ?1 AND round_time BETWEEN ?2 AND ?3 "
                           "GROUP BY CASE WHEN ?4 <= 1 THEN id ELSE round_time / ?4 END) "
                           "ORDER BY id DESC LIMIT ?5",
                           -1, &st, nullptr),
        db, "prepare");
  std::size_t rows = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, 1);
    sqlite3_bind_int64(st, 2, kNow - 3600);
    sqlite3_bind_int64(st, 3, kNow);
    sqlite3_bind_int64(st, 4, 2);
    sqlite3_bind_int64(st, 5, 2000);
    rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) ++rows;
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["points"] = static_cast<double>(rows);
}
BENCHMARK(BM_WholeRangeQueryBefore)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
