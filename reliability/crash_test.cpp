// ryv-crash-test: ryvhost killed with SIGKILL at random moments, again and
// again, and its history checked after every kill.
//
// ryvhost runs one NXR unit on its built-in simulator with the tagged
// scenario (every round's record belongs wholly to one scenario step), a
// round every few tens of milliseconds, and prints a line per completed
// round. It is killed at a random moment of its run, from its start to about
// two seconds in, until it has been killed `--kills` times and the history
// holds at least `--min-rounds` records. After every kill, on a copy of the
// database files as the kill left them (the next start has to recover the
// originals itself):
//
//   - PRAGMA integrity_check is ok;
//   - no stored record is partial: each holds 1641 bytes, the unit's data id,
//     a round stamp equal to its round time, and one scenario step whole;
//   - of the rounds this run completed, at most the one in flight is
//     missing: every round the host reported is stored, and at most one
//     more;
//   - the run restored the last record stored before it (the signals it
//     reported on restoring are those of that record).
//
// A last run that ends by itself checks the restore after the last kill.
// Exit status 0 when everything held, 1 otherwise, 2 for a usage error.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "reliability/reliability.h"
#include "ryvhost/history/history_store.h"
#include "testing/child_process.h"

namespace {

namespace fs = std::filesystem;
namespace rel = ryv::reliability;
using namespace std::chrono_literals;

constexpr std::uint32_t kDataId = 7;
constexpr std::size_t kRecordSize = sizeof(NXR_Data_t);
constexpr std::size_t kStampAt = offsetof(NXR_Data_t, round_stamp);

struct Settings {
  int kills = 25;
  int min_rounds = 200;
  std::uint32_t seed = 1;
  int max_delay_ms = 2000;
  std::string keep;
};

class Findings {
 public:
  void add(const std::string& what) {
    ++count_;
    std::cerr << "ryv-crash-test: FAILED: " << what << '\n';
  }
  std::size_t count() const { return count_; }

 private:
  std::size_t count_ = 0;
};

struct Record {
  std::int64_t id = 0;
  std::vector<unsigned char> bytes;
};

// What a copy of the database holds, checked row by row.
struct HistoryCheck {
  bool integrity_ok = false;
  std::vector<Record> records;
  std::string problem;  // the first fault found, empty when none
};

HistoryCheck check_history(const fs::path& db) {
  HistoryCheck result;
  sqlite3* handle = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    result.problem = std::string("cannot open the database: ") + sqlite3_errmsg(handle);
    sqlite3_close(handle);
    return result;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    result.integrity_ok =
        text != nullptr && std::string(text) == "ok" && sqlite3_step(stmt) == SQLITE_DONE;
    if (!result.integrity_ok)
      result.problem = std::string("integrity_check: ") + (text ? text : "");
  }
  sqlite3_finalize(stmt);
  stmt = nullptr;
  // The schema is committed with its version: a kill before that leaves
  // none, and no records.
  int version = 0;
  if (sqlite3_prepare_v2(handle, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    version = sqlite3_column_int(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(handle);
  if (version == 0) return result;
  std::vector<ryvhost::StoredRecord> stored;
  try {
    ryvhost::HistoryStore store(db, ryvhost::HistoryStore::Mode::read_only);
    stored = store.records_after(std::nullopt, 0, std::numeric_limits<int>::max());
  } catch (const ryvhost::SqliteError& e) {
    if (result.problem.empty())
      result.problem = std::string("cannot read the records: ") + e.what();
    return result;
  }
  for (ryvhost::StoredRecord& s : stored) {
    Record r;
    r.id = s.id;
    r.bytes = std::move(s.bytes);
    const std::string row = "record " + std::to_string(r.id) + ": ";
    if (!result.problem.empty()) {
    } else if (s.data_id != kDataId || r.bytes.size() != kRecordSize) {
      result.problem =
          row + std::to_string(r.bytes.size()) + " bytes of data id " + std::to_string(s.data_id);
    } else if (ryv::get_le(r.bytes.data(), 4) != kDataId) {
      result.problem = row + "the record's own data id is wrong";
    } else if (ryv::get_le(r.bytes.data() + kStampAt, 7) !=
               (static_cast<std::uint64_t>(s.round_time) & 0x00FFFFFFFFFFFFFFULL)) {
      result.problem = row + "its round stamp is not its round time";
    } else if (!rel::record_step(r.bytes.data())) {
      result.problem = row + "partial: it does not hold one scenario step whole";
    }
    result.records.push_back(std::move(r));
  }
  return result;
}

// The database files as they are now, copied for checking.
fs::path copy_database(const fs::path& work) {
  const fs::path copy = work / "check";
  fs::remove_all(copy);
  fs::create_directories(copy);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const fs::path file = work / (std::string("history.db") + suffix);
    if (fs::exists(file)) fs::copy_file(file, copy / file.filename());
  }
  return copy / "history.db";
}

// The value after "name=" in a line of the host, if any.
std::optional<double> signal_in(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return std::nullopt;
  const char* start = line.c_str() + at + name.size() + 2;
  char* end = nullptr;
  const double value = std::strtod(start, &end);
  if (end == start) return std::nullopt;
  return value;
}

// The restore line shows the signals of `record`.
bool shows_record(const std::string& line, const std::vector<unsigned char>& record) {
  for (std::size_t i = 0; i < rel::kSignalCount; ++i) {
    const auto shown = signal_in(line, rel::kSignalNames[i]);
    if (!shown ||
        static_cast<float>(*shown) != ryv::get_le_float(record.data() + rel::kSignalAt[i]))
      return false;
  }
  return true;
}

struct RunOutput {
  int status = 0;
  int rounds = 0;                       // round lines printed
  std::optional<std::string> restored;  // the restore line
  std::string err;
};

RunOutput parse_output(int status, const std::string& out, const std::string& err) {
  RunOutput r{.status = status, .err = err};
  // A line cut off by the kill was not reported: only whole lines count.
  std::istringstream in(out.substr(0, out.rfind('\n') + 1));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" crash round ") != std::string::npos) ++r.rounds;
    if (line.find(" crash restored:") != std::string::npos) r.restored = line;
  }
  return r;
}

void write_config(const fs::path& work) {
  Json::Value unit;
  unit["name"] = "crash";
  unit["plugin"] = NXR_MODULE_PATH;
  unit["device_type"] = "nxr";
  unit["data_id"] = kDataId;
  unit["poll_interval_ms"] = 20;
  unit["settings"]["appSetting"]["b_mode"] = 2;
  unit["settings"]["transport"]["answer_timeout_ms"] = 300;
  unit["settings"]["transport"]["port"]["baud"] = 115200;
  unit["simulator"]["scenario"] = rel::tagged_scenario(1);
  unit["simulator"]["pace"] = true;
  unit["simulator"]["baud"] = 460800;
  Json::Value config;
  config["working_directory"] = ".";
  config["history"]["database"] = "history.db";
  config["units"].append(unit);
  std::ofstream(work / "config.json") << config;
}

// Runs ryvhost; kills it after `kill_after`, or lets it end (nullopt).
RunOutput run_host(const fs::path& work, std::optional<std::chrono::milliseconds> kill_after,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {RYVHOST_PATH, "run",          "--config",  "config.json",
                                   "--lines",    "--device-log", "device.log"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  ryv::testing::ChildProcess host(argv, work);
  if (kill_after) {
    // Read what comes until the moment; a host that ended before it is
    // found by its exit status.
    const auto until = std::chrono::steady_clock::now() + *kill_after;
    for (auto now = std::chrono::steady_clock::now(); now < until;
         now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
      if (!host.read_line(left)) std::this_thread::sleep_for(std::min(left, 10ms));
    }
    host.send(SIGKILL);
  }
  const int status = host.wait(60s);
  return parse_output(status, host.out(), host.err());
}

int crash_test(const Settings& settings) {
  Findings findings;
  const rel::WorkDir work(settings.keep, "ryv-crash");
  write_config(work.path());
  std::mt19937 rng(settings.seed);
  std::uniform_int_distribution<int> delay_ms(0, settings.max_delay_ms);

  std::vector<Record> before;  // what the history held before the run
  int kills = 0, restores = 0, in_flight_stored = 0;
  auto check_run = [&](const RunOutput& run, const std::string& what) {
    const HistoryCheck h = check_history(copy_database(work.path()));
    if (!h.integrity_ok || !h.problem.empty())
      findings.add(what + ": " + (h.problem.empty() ? "integrity_check failed" : h.problem));
    const long added = static_cast<long>(h.records.size()) - static_cast<long>(before.size());
    if (added < run.rounds || added > run.rounds + 1)
      findings.add(what + ": " + std::to_string(run.rounds) + " rounds reported, " +
                   std::to_string(added) + " stored");
    if (added == run.rounds + 1) ++in_flight_stored;
    for (std::size_t k = 0; k < std::min(before.size(), h.records.size()); ++k)
      if (h.records[k].bytes != before[k].bytes) {
        findings.add(what + ": stored record " + std::to_string(before[k].id) + " changed");
        break;
      }
    if (!before.empty() && run.restored) {
      ++restores;
      if (!shows_record(*run.restored, before.back().bytes))
        findings.add(what +
                     ": restored something else than the last stored record: " + *run.restored);
    } else if (!before.empty() && (run.rounds > 0 || run.status == 0)) {
      findings.add(what + ": did not restore the last stored record");
    }
    before = h.records;
  };

  while (kills < settings.kills || static_cast<int>(before.size()) < settings.min_rounds) {
    const auto after = std::chrono::milliseconds(delay_ms(rng));
    const RunOutput run = run_host(work.path(), after);
    const std::string what =
        "kill " + std::to_string(kills + 1) + " after " + std::to_string(after.count()) + " ms";
    if (run.status != 128 + SIGKILL) {
      findings.add(what + ": ryvhost ended by itself with status " + std::to_string(run.status) +
                   ": " + run.err);
      break;
    }
    ++kills;
    check_run(run, what);
    if (findings.count() > 10) break;
  }
  const RunOutput last = run_host(work.path(), std::nullopt, {"--rounds", "1"});
  if (last.status != 0)
    findings.add("the last run ended with status " + std::to_string(last.status) + ": " + last.err);
  check_run(last, "the last run");

  std::cout << "ryv-crash-test: " << kills << " kills (seed " << settings.seed << "), "
            << before.size() << " records stored, " << restores << " restores checked, "
            << in_flight_stored << " kills came after a round was stored and before it was "
            << "reported\n"
            << "ryv-crash-test: " << (findings.count() == 0 ? "everything held" : "FAILED") << '\n';
  return findings.count() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ryv-crash-test: kills ryvhost with SIGKILL at random moments and checks its "
      "history after every kill."};
  Settings s;
  app.add_option("--kills", s.kills, "kills at least")
      ->check(CLI::Range(1, 100000))
      ->capture_default_str();
  app.add_option("--min-rounds", s.min_rounds, "records stored at least, over all runs")
      ->check(CLI::Range(0, 10000000))
      ->capture_default_str();
  app.add_option("--seed", s.seed, "seed of the kill moments")->capture_default_str();
  app.add_option("--max-delay-ms", s.max_delay_ms, "latest kill, from the start of a run")
      ->check(CLI::Range(1, 600000))
      ->capture_default_str();
  app.add_option("--keep", s.keep, "work in this folder and keep it");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  try {
    return crash_test(s);
  } catch (const std::exception& e) {
    std::cerr << "ryv-crash-test: " << e.what() << '\n';
    return 1;
  }
}
