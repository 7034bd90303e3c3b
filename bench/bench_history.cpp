// The HTTP side's history requests over a month of one-second rounds,
// answered as the host answers them: its HTTP server, API and history
// reader, on an event loop of their own in this process, asked over a
// loopback socket.
//
// The database holds 30 days of one unit's rounds, one a second (2,592,000
// NXR records of 1641 bytes), with a second unit's rounds, one every 10 s,
// between them, so that reading one unit's range needs its own index: a
// file of about 6 GB in schema 2's layout (two records to a page of 4 KiB),
// at kDatabase under /tmp. It is made once, through the store, so in the
// store's own layout whatever that is (about 75 s today), and used again
// by later runs while its shape, as the store reads it, is what this
// program makes; remove it with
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

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <json/json.h>

#include "bench/served_history.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/history/sqlite_db.h"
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

// Whether the file holds what make_database() writes, as the store reads
// it: this program's schema version, both units, the number of rounds and
// the first and last one's time and unit.
bool has_its_shape(const fs::path& path) {
  if (!fs::exists(path)) return false;
  try {
    ryvhost::HistoryStore store(path, ryvhost::HistoryStore::Mode::read_only);
    // A file of an older schema would be read as it is: made again instead.
    ryvhost::Statement version(store.database(), "PRAGMA user_version");
    if (!version.step() || version.column_int(0) != ryvhost::HistoryStore::kSchemaVersion)
      return false;
    const auto last = store.last_record(1);
    const auto first = store.records_after(std::nullopt, 0, 1);
    return store.units().size() == 2 && store.last_record_id() == kRecords && last &&
           last->id == kRecords && last->round_time == kNow - 1 && first.size() == 1 &&
           first.front().round_time == kStart;
  } catch (const std::exception&) {
    return false;
  }
}

// Written through the store, so that the file has whatever layout the store
// gives its rounds; a commit every kRoundsPerCommit rounds, not one a
// round, keeps the making short.
void make_database(const fs::path& path) {
  constexpr std::int64_t kRoundsPerCommit = 10000;
  for (const char* suffix : {"", "-wal", "-shm", ".lock"}) fs::remove(path.string() + suffix);
  std::cerr << "making " << path << " (30 days of one-second rounds, about 6 GB) ..." << std::endl;
  const auto began = Clock::now();
  ryvhost::HistoryStore store(path, ryvhost::HistoryStore::Mode::read_write);
  store.register_unit(1, "ups-1", "nxr");
  store.register_unit(2, "ups-2", "nxr");
  std::vector<unsigned char> record(kRecordSize, 0);
  const auto save = [&](std::uint32_t data_id, std::int64_t t) {
    const float in_va = 220.0F + static_cast<float>(t % 100) / 10.0F;
    std::memcpy(record.data() + 4, &in_va, sizeof in_va);  // in_va
    record[83] = t % 3600 < 60 ? 0xF0 : 0;                 // NXR_2 a minute each hour
    store.save_record(data_id, t, record.data(), record.size());
  };
  for (std::int64_t t = kStart; t < kNow; ++t) {
    if ((t - kStart) % kSecondUnitEvery == 0) save(2, t);
    save(1, t);
    if ((t - kStart) % kRoundsPerCommit == kRoundsPerCommit - 1) store.commit();
  }
  store.commit();
  const std::chrono::duration<double> took = Clock::now() - began;
  std::cerr << "made in " << took.count() << " s; remove it with: rm " << path.string() << "*"
            << std::endl;
}

// kDatabase, made first unless a run before made it.
const fs::path& made_database() {
  if (!has_its_shape(kDatabase)) make_database(kDatabase);
  return kDatabase;
}

ryv::bench::ServedHistory& served() {
  static ryv::bench::ServedHistory history(
      made_database(),
      {{"ups-1", 1, std::chrono::milliseconds(1000)},
       {"ups-2", 2, std::chrono::milliseconds(kSecondUnitEvery * 1000)}},
      kNow);
  return history;
}

void BM_HistoryRequest(benchmark::State& state, std::int64_t span, int points_asked) {
  ryv::bench::ServedHistory& host = served();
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
  if (sqlite3_open_v2(kDatabase.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* st = nullptr;
  // Only a file of the layout that had that index has the query.
  if (sqlite3_prepare_v2(db,
                         "SELECT id, data_id, round_time, bytes FROM records WHERE id IN ("
                         "SELECT min(id) FROM records INDEXED BY records_by_unit "
                         "WHERE data_id = ?1 AND round_time BETWEEN ?2 AND ?3 "
                         "GROUP BY CASE WHEN ?4 <= 1 THEN id ELSE round_time / ?4 END) "
                         "ORDER BY id DESC LIMIT ?5",
                         -1, &st, nullptr) != SQLITE_OK) {
    state.SkipWithError((std::string("not this file's layout: ") + sqlite3_errmsg(db)).c_str());
    sqlite3_close(db);
    return;
  }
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
