// ryv-soak: the host, the NXR plug-in and the UPS simulator under faults,
// round after round, checked as they go, on each form of the tagged
// scenario's tables in turn (reliability.h: Tables).
//
// One process, one loop, as ryvhost runs a unit: the host's unit (plug-in
// loaded with dlopen, its services, alarm table and history database) polls
// the simulator over a pseudo-terminal, which the simulator paces at the
// line's baud rate. The simulator injects every fault kind it has at the
// given rate of its answers, drawn at random, and now and then falls silent
// for a few rounds. Checked:
//
//   - every round the simulator answered cleanly (its 25 commands once each,
//     in order, every answer whole and in time: without a fault, split into
//     pieces, or with only something to refuse ahead of or after it: noise,
//     a frame-shaped burst, another unit's answer, the line's echo, the
//     answer again) completes;
//   - every record the device publishes equals the simulator's truth block
//     by block (the data id and the round stamp aside) and holds one step
//     of the scenario whole: no answer is ever stored in another block's
//     slot; and the history holds exactly the published records, in order;
//   - after every round the active status alarms are those its record calls
//     for, and no other status alarm is ever raised;
//   - the host's link alarm is raised once in each silence and cleared by
//     the first round after it, and at no other time;
//   - memory outside SQLite's own caches does not grow after the warm-up
//     (under AddressSanitizer, LeakSanitizer also checks the exit).
//
// Exit status 0 when everything held, 1 otherwise, 2 for a usage error.
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "line/frame_codec.h"
#include "line/wire_trace.h"
#include "reliability/reliability.h"
#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/core/plugin_library.h"
#include "ryvhost/core/trace_writer.h"
#include "ryvhost/core/unit.h"
#include "ryvhost/core/unit_services.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/history/history_writer.h"
#include "sim/nxr_sim.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of heap bytes in use (its allocator
// replaces malloc's, whose statistics then say nothing).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

namespace fs = std::filesystem;
namespace rel = ryv::reliability;
using ryvhost::Clock;

constexpr std::uint32_t kDataId = 42;
constexpr int kCommAlarmRounds = 3;
constexpr int kRetries = 3;
constexpr std::size_t kRecordSize = sizeof(NXR_Data_t);

struct Settings {
  std::uint64_t rounds = 40;
  int baud = 115200;
  double fault_rate = 0.1;
  std::uint32_t seed = 1;
  std::uint64_t silence_every = 0;  // completed rounds between silences; 0: rounds / 3
  std::uint64_t warm_up = 0;        // 0: rounds / 5, at least 10
  long max_growth = 64 * 1024;      // bytes allowed outside SQLite after the warm-up
  std::vector<rel::Tables> tables = {rel::Tables::distinct, rel::Tables::repeating};
  std::string keep;    // a folder to keep the database and logs in, by form
  bool trace = false;  // with keep: every host call and both ends' frames
};

// Heap bytes in use, by whichever allocator this build has.
long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<long>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<long>(mallinfo2().uordblks);
#endif
}
long heap_outside_sqlite() { return heap_in_use() - static_cast<long>(sqlite3_memory_used()); }

using Command = ryv::testing::RoundCommand;
std::vector<Command> round_commands() {
  return {ryv::testing::kNxrRoundCommands.begin(), ryv::testing::kNxrRoundCommands.end()};
}

// The faults of every check, collected; the first few are printed.
class Findings {
 public:
  explicit Findings(std::string prefix) : prefix_(std::move(prefix)) {}
  void add(const std::string& what) {
    if (++count_ <= 20) std::cerr << prefix_ << "FAILED: " << what << '\n';
  }
  std::size_t count() const { return count_; }

 private:
  std::string prefix_;
  std::size_t count_ = 0;
};

// Follows the line from the simulator's side: which rounds it answered
// cleanly, and which faults it injected.
class LineWatch {
 public:
  explicit LineWatch(Findings& findings) : findings_(findings), round_(round_commands()) {}

  void on_frame(char direction, const unsigned char* bytes, std::size_t n,
                const std::string& result) {
    if (direction == '<') {
      command(bytes, n, result);
    } else {
      if (result != "ok") {
        ++faults_[result];
        // The simulator draws an answer's fault as the command arrives.
        if (round_faults_.size() < kRoundFaultsShown) round_faults_.push_back(last_ + " " + result);
      }
      if (!delivered_whole(result)) clean_ = false;
      if (clean_ && next_ == round_.size()) {
        pending_clean_ = true;  // the round's last answer went out whole
        ++clean_rounds_;
      }
    }
  }
  // The device completed a round.
  void round_completed() {
    if (pending_clean_) ++completed_clean_;
    pending_clean_ = false;
    round_faults_.clear();
  }
  // The faults injected since the round before completed, each after the
  // command it answered: what to look at when a record is wrong.
  std::string round_faults() const {
    std::string text;
    for (const std::string& f : round_faults_) text += (text.empty() ? "" : ", ") + f;
    return text.empty() ? "none" : text;
  }
  void finish() { check_pending(); }

  std::uint64_t clean_rounds() const { return clean_rounds_; }
  std::uint64_t completed_clean() const { return completed_clean_; }
  const std::map<std::string, std::uint64_t>& faults() const { return faults_; }

 private:
  // Answers that reach the transport whole and in time: without a fault, or
  // split into pieces, or with only something to refuse ahead of or after
  // them.
  static bool delivered_whole(const std::string& result) {
    using nxr_sim::Fault;
    if (result == "ok") return true;
    for (const Fault fault : {Fault::kNoise, Fault::kSplit, Fault::kStrayBurst,
                              Fault::kForeignFirst, Fault::kEcho, Fault::kDuplicate})
      if (result == nxr_sim::fault_name(fault)) return true;
    return false;
  }
  void command(const unsigned char* raw, std::size_t n, const std::string& result) {
    check_pending();
    namespace frame = ryv::frame;
    if (result != "ok" || n < frame::kOverheadChars) {
      clean_ = false;
      return;
    }
    frame::Decoder decoder;
    for (std::size_t k = 0; k < n; ++k) decoder.push(raw[k]);
    const unsigned char* c = decoder.decoded();
    const Command got{c[frame::kRtn], decoder.info_size() == 1 ? c[frame::kInfo] : -1};
    char name[16];
    std::snprintf(name, sizeof name, got.index < 0 ? "0x%02X" : "0x%02X/%d", got.code, got.index);
    last_ = name;
    if (got.code == 0x41) {
      next_ = 0;
      clean_ = true;
    }
    clean_ = clean_ && next_ < round_.size() && got == round_[next_];
    ++next_;
  }
  // A cleanly answered round must have completed before the next command.
  void check_pending() {
    if (!pending_clean_) return;
    pending_clean_ = false;
    findings_.add("a round answered cleanly by the simulator did not complete");
  }

  Findings& findings_;
  const std::vector<Command> round_;
  std::size_t next_ = 0;
  bool clean_ = false;
  bool pending_clean_ = false;
  std::uint64_t clean_rounds_ = 0, completed_clean_ = 0;
  std::map<std::string, std::uint64_t> faults_;
  static constexpr std::size_t kRoundFaultsShown = 40;
  std::string last_ = "?";                 // the last command received
  std::vector<std::string> round_faults_;  // "0xE1/4 duplicate", ...
};

// The simulator's end of the pseudo-terminal, driven by the host's loop.
class SimLine : public ryvhost::Pollable {
 public:
  SimLine(nxr_sim::Scenario scenario, const nxr_sim::Options& options)
      : sim_(std::move(scenario), options) {
    sim_.attach(pty_.master(), pty_.master());
  }
  ~SimLine() override { sim_.attach(-1, -1); }

  nxr_sim::Simulator& sim() { return sim_; }
  const std::string& port() const { return pty_.slave_path(); }

  int fd() const override { return sim_.fd(); }
  void on_readable(Clock::time_point /*now*/, bool /*hung_up*/) override { sim_.on_readable(); }
  std::optional<Clock::time_point> deadline() const override { return sim_.next_deadline(); }
  void on_deadline(Clock::time_point now) override { sim_.on_timer(now); }

 private:
  nxr_sim::PtyPair pty_;
  nxr_sim::Simulator sim_;
};

// Follows the host's side: records published, rounds completed, alarms.
class HostWatch : public ryvhost::UnitObserver {
 public:
  HostWatch(Findings& findings, LineWatch& line, nxr_sim::Simulator& sim,
            ryvhost::HistoryStore& store, const Settings& settings, rel::Tables tables)
      : findings_(findings),
        line_(line),
        sim_(sim),
        store_(store),
        settings_(settings),
        tables_(tables) {}

  void on_record(const ryvhost::UnitState& /*unit*/, int /*publish_id*/, const unsigned char* bytes,
                 std::size_t n) override {
    const std::string faults = "; faults since the round before: " + line_.round_faults();
    line_.round_completed();
    published_.assign(bytes, bytes + n);
    const std::string round = "round " + std::to_string(completed_ + 1) + ": ";
    if (n != kRecordSize) {
      findings_.add(round + "a published record of " + std::to_string(n) + " bytes");
      return;
    }
    if (ryv::get_le(bytes, 4) != kDataId) findings_.add(round + "the record's data id is wrong");
    if (const std::string block = nxr_sim::differing_block(bytes, sim_.truth()); !block.empty())
      findings_.add(round + block + " differs from the simulator's truth (step " +
                    std::to_string(sim_.step_index()) + ")" + faults);
    else if (!rel::record_step(bytes, tables_))
      findings_.add(round + "the record does not hold one step of the scenario whole" + faults);
  }

  void on_round(const ryvhost::UnitState& unit, ryvhost::SignalReader& /*signals*/) override {
    ++completed_;
    if (silence_ == Silence::silent)
      findings_.add("a silence of the simulator raised no link alarm");
    silence_ = Silence::none;
    check_stored();
    check_alarms(unit);
    if (completed_ == warm_up_rounds()) warm_heap_ = heap_outside_sqlite();
    if (completed_ % silence_every() == 0 && completed_ < settings_.rounds) start_silence();
  }

  void on_alarm(const ryvhost::UnitState& /*unit*/, const ryvhost::AlarmEvent& e) override {
    const bool raise = e.kind == ryvhost::AlarmEvent::Kind::raise;
    if (e.signal_key == ryvhost::kLinkAlarmKey) {
      if (raise && silence_ == Silence::silent) {
        silence_ = Silence::raised;
        ++link_raises_;
      } else if (!raise && silence_ == Silence::raised) {
        ++link_clears_;
      } else {
        findings_.add(std::string("the link alarm was ") + (raise ? "raised" : "cleared") +
                      " outside a silence of the simulator (round " + std::to_string(completed_) +
                      ")");
      }
      return;
    }
    bool known = false;
    for (const rel::StatusAlarm& a : rel::kScenarioAlarms) known = known || e.signal_key == a.key;
    if (!known)
      findings_.add("alarm " + e.signal_key + " " + (raise ? "raised" : "cleared") +
                    ", which the scenario never sets");
  }

  std::uint64_t completed() const { return completed_; }
  std::uint64_t silences() const { return silences_; }
  std::uint64_t link_raises() const { return link_raises_; }
  std::uint64_t link_clears() const { return link_clears_; }
  bool silent() const { return silence_ != Silence::none; }
  long warm_heap() const { return warm_heap_; }

 private:
  enum class Silence { none, silent, raised };

  std::uint64_t silence_every() const {
    return settings_.silence_every != 0 ? settings_.silence_every
                                        : std::max<std::uint64_t>(settings_.rounds / 3, 5);
  }
  std::uint64_t warm_up_rounds() const {
    return settings_.warm_up != 0 ? settings_.warm_up
                                  : std::max<std::uint64_t>(settings_.rounds / 5, 10);
  }
  // The simulator answers nothing for one more round than the link alarm
  // needs; the transport repeats each command kRetries times.
  void start_silence() {
    if (silence_ != Silence::none) return;
    sim_.inject(nxr_sim::Fault::kNoAnswer, (kRetries + 1) * (kCommAlarmRounds + 1));
    silence_ = Silence::silent;
    ++silences_;
  }
  // The round's record is in the history, as published, and it is the
  // completed_-th (the history started empty).
  void check_stored() {
    const auto stored = store_.last_record(kDataId);
    if (!stored || stored->bytes != published_ ||
        stored->id != static_cast<std::int64_t>(completed_))
      findings_.add("round " + std::to_string(completed_) +
                    ": the history's last record is not the one published");
  }
  // The active status alarms are exactly those the last record calls for.
  void check_alarms(const ryvhost::UnitState& unit) {
    if (published_.size() != kRecordSize) return;
    const std::vector<unsigned char>& record = published_;
    std::set<std::string> expected, active;
    for (const rel::StatusAlarm& a : rel::kScenarioAlarms)
      if (record[a.offset] == a.code) expected.insert(a.key);
    for (const ryvhost::AlarmEvent& e : unit.alarms.active()) active.insert(e.signal_key);
    if (active != expected) {
      std::string text;
      for (const std::string& key : active) text += " " + key;
      findings_.add("after round " + std::to_string(completed_) + " the active alarms are" +
                    (text.empty() ? " none" : text) + ", not what its record calls for");
    }
  }

  Findings& findings_;
  LineWatch& line_;
  nxr_sim::Simulator& sim_;
  ryvhost::HistoryStore& store_;
  const Settings& settings_;
  const rel::Tables tables_;
  std::uint64_t completed_ = 0;
  Silence silence_ = Silence::none;
  std::uint64_t silences_ = 0, link_raises_ = 0, link_clears_ = 0;
  long warm_heap_ = 0;
  std::vector<unsigned char> published_;  // the last record published
};

// Long enough for the longest answer at `baud` several times over.
int answer_timeout_ms(int baud) {
  const int longest_ms = 1000 * 10 * 240 / baud;
  return std::max(100, 3 * longest_ms + 50);
}

// One run on tables of the form `tables`; true when everything held.
bool soak(const Settings& settings, rel::Tables tables) {
  const auto began = std::chrono::steady_clock::now();
  const std::string form = rel::table_layout(tables).name;
  const std::string prefix = "ryv-soak: " + form + " tables: ";
  Findings findings(prefix);
  const rel::WorkDir work(settings.keep.empty() ? "" : (fs::path(settings.keep) / form).string(),
                          "ryv-soak");
  const int timeout_ms = answer_timeout_ms(settings.baud);
  constexpr int kGapMs = 20;
  constexpr int kQuietMs = 20;

  nxr_sim::Options options;
  options.baud = settings.baud;
  options.pace = true;
  options.fault_rate = settings.fault_rate;
  options.seed = settings.seed;
  options.delay_ms = timeout_ms + kQuietMs + 100;  // past the time-out and the quiet wait
  options.late_ms = timeout_ms + kQuietMs / 4;     // past the time-out, inside the quiet wait
  options.slow_byte_ms = 2 * kGapMs;               // past the gap time-out
  options.split_interval_ms = 1;                   // pieces about as fast as the line
  // Inside the gap time-out, for longer than an attempt may last.
  options.trickle_ms = kGapMs * 3 / 4;
  options.trickle_chars = 12;
  SimLine line(nxr_sim::parse_scenario(rel::tagged_scenario(2, tables)), options);
  LineWatch line_watch(findings);
  std::ofstream host_log_file(work.path() / "host.log");
  ryvhost::HostLog log(host_log_file);
  std::unique_ptr<ryvhost::TraceWriter> trace;
  if (settings.trace)
    trace = std::make_unique<ryvhost::TraceWriter>(work.path() / "trace.jsonl", log);
  line.sim().set_trace(
      [&](char direction, const unsigned char* bytes, std::size_t n, const std::string& result) {
        line_watch.on_frame(direction, bytes, n, result);
        if (!trace) return;
        Json::Value fields;
        fields["line"] = ryv::format_wire_frame(direction, bytes, n, result);
        trace->write("simulator", "frame", fields);
      });

  ryvhost::UnitConfig config;
  config.name = "soak";
  config.plugin = NXR_MODULE_PATH;
  config.device_type = "nxr";
  config.data_id = kDataId;
  config.poll_interval = std::chrono::milliseconds(1);  // rounds back to back
  Json::Value& transport = config.settings["transport"];
  config.settings["appSetting"]["b_mode"] = 2;
  transport["answer_timeout_ms"] = timeout_ms;
  transport["gap_timeout_ms"] = kGapMs;
  transport["quiet_ms"] = kQuietMs;
  transport["retries"] = kRetries;
  transport["port"]["device"] = line.port();
  transport["port"]["baud"] = 115200;

  // The devices' own lines go to a file of the work folder.
  std::ofstream device_log(work.path() / "device.log");
  std::streambuf* const cout_buffer = std::cout.rdbuf(device_log.rdbuf());

  const fs::path db = work.path() / "history.db";
  ryvhost::HistoryStore store(db, ryvhost::HistoryStore::Mode::read_write);
  ryvhost::HistoryWriter history(&store, log);
  ryvhost::PluginCache plugins;
  HostWatch watch(findings, line_watch, line.sim(), store, settings, tables);
  const std::vector<ryvhost::UnitObserver*> observers = {&watch};
  ryvhost::HostContext host{.log = log,
                            .history = history,
                            .observers = observers,
                            .plugins = plugins,
                            .options = {.comm_alarm_rounds = kCommAlarmRounds},
                            .clock = [] { return static_cast<std::int64_t>(std::time(nullptr)); },
                            .trace = trace.get()};
  long end_heap = 0;
  std::uint64_t rounds_ended = 0;
  {
    ryvhost::Unit unit(config, host);
    ryvhost::EventLoop loop;
    // As the host program does: the rounds of a turn are committed at its end.
    loop.after_each_turn([&history] { history.commit(); });
    loop.add(line);
    unit.start(Clock::now());
    loop.add(unit);
    const bool stopped = loop.run([&] {
      return unit.failed() || findings.count() > 20 ||
             (watch.completed() >= settings.rounds && !watch.silent());
    });
    end_heap = heap_outside_sqlite();
    rounds_ended = unit.state().rounds_ended;
    if (stopped) findings.add("stopped by a signal");
    if (unit.failed()) findings.add("the unit failed: " + unit.state().failure);
    unit.stop();
  }
  history.commit();
  line_watch.finish();
  std::cout.rdbuf(cout_buffer);

  // Every round stored once: nothing more, nothing less.
  const auto stored = store.last_records(kDataId, static_cast<int>(watch.completed()) + 10);
  if (stored.size() != watch.completed())
    findings.add("the history holds " + std::to_string(stored.size()) + " records of " +
                 std::to_string(watch.completed()) + " rounds");
  if (line_watch.completed_clean() != line_watch.clean_rounds())
    findings.add(std::to_string(line_watch.clean_rounds() - line_watch.completed_clean()) +
                 " cleanly answered rounds did not complete");
  if (watch.link_raises() != watch.silences() || watch.link_clears() != watch.silences())
    findings.add("the link alarm was raised " + std::to_string(watch.link_raises()) +
                 " and cleared " + std::to_string(watch.link_clears()) + " times in " +
                 std::to_string(watch.silences()) + " silences");
  for (const nxr_sim::Fault fault : nxr_sim::kAllFaults)
    if (settings.fault_rate > 0 && line_watch.faults().count(nxr_sim::fault_name(fault)) == 0)
      findings.add(std::string("fault kind ") + nxr_sim::fault_name(fault) + " never occurred");
  const long growth = end_heap - watch.warm_heap();
  if (growth > settings.max_growth)
    findings.add("memory outside SQLite grew by " + std::to_string(growth) +
                 " bytes after the warm-up");

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  std::cout << prefix << watch.completed() << " rounds completed of " << rounds_ended
            << " ended in " << seconds.count() << " s; " << line_watch.clean_rounds()
            << " answered cleanly, all completed: "
            << (line_watch.completed_clean() == line_watch.clean_rounds() ? "yes" : "no") << '\n';
  std::cout << prefix << "faults injected:";
  std::uint64_t total = 0;
  for (const auto& [name, count] : line_watch.faults()) {
    std::cout << ' ' << name << '=' << count;
    total += count;
  }
  std::cout << " (" << total << " in all)\n";
  std::cout << prefix << watch.silences() << " silences, link alarm raised " << watch.link_raises()
            << " and cleared " << watch.link_clears() << " times\n";
  std::cout << prefix << "heap outside SQLite " << watch.warm_heap() << " bytes after the warm-up, "
            << end_heap << " at the end\n";
  std::cout << prefix << (findings.count() == 0 ? "everything held" : "FAILED") << std::endl;
  return findings.count() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "ryv-soak: runs the host and the NXR plug-in against the simulated UPS with faults "
      "injected at random, and checks every round."};
  Settings s;
  app.add_option("--rounds", s.rounds, "completed rounds to run")
      ->check(CLI::Range(std::uint64_t{5}, std::uint64_t{10000000}))
      ->capture_default_str();
  app.add_option("--baud", s.baud, "line speed the simulator paces its answers at")
      ->check(CLI::Range(1200, 4000000))
      ->capture_default_str();
  app.add_option("--fault-rate", s.fault_rate, "chance of a fault on each answer, all kinds")
      ->check(CLI::Range(0.0, 0.5))
      ->capture_default_str();
  app.add_option("--seed", s.seed, "seed of the fault draws")->capture_default_str();
  app.add_option("--silence-every", s.silence_every,
                 "completed rounds between silences of the simulator (default: a third of "
                 "--rounds)");
  app.add_option("--warm-up", s.warm_up,
                 "rounds before memory is measured (default: a fifth of --rounds, at least 10)");
  app.add_option("--max-growth", s.max_growth,
                 "bytes of heap outside SQLite allowed to grow after the warm-up")
      ->capture_default_str();
  std::string form = "both";
  std::vector<std::string> table_names = {"both"};
  for (const rel::TableLayout& layout : rel::kTableLayouts) table_names.emplace_back(layout.name);
  app.add_option("--tables", form,
                 "the form of the scenario's 0xE1 and 0xE2 tables: distinct (every entry "
                 "differs), repeating (most consecutive entries alike, as on a unit) or both, one "
                 "run after the other")
      ->check(CLI::IsMember(table_names))
      ->capture_default_str();
  app.add_option("--keep", s.keep,
                 "keep the database and the logs in this folder, in a subfolder named after the "
                 "tables' form");
  app.add_flag("--trace", s.trace,
               "with --keep: write every host call and the frames at both ends of the line to "
               "trace.jsonl there");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (form != "both") {
    s.tables.clear();
    for (const rel::TableLayout& layout : rel::kTableLayouts)
      if (form == layout.name) s.tables.push_back(layout.tables);
  }
  if (s.trace && s.keep.empty()) {
    std::cerr << "ryv-soak: --trace needs --keep\n";
    return 2;
  }
  if (s.warm_up >= s.rounds) {
    std::cerr << "ryv-soak: --warm-up must be below --rounds\n";
    return 2;
  }
  try {
    bool held = true;
    for (const rel::Tables tables : s.tables) held = soak(s, tables) && held;
    return held ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "ryv-soak: " << e.what() << '\n';
    return 1;
  }
}
