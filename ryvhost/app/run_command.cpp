// `ryvhost run`: opens the site (its configuration, simulated lines and
// history), opens the outputs (trace, device log, screen or lines), runs
// the units until they are done or a stop signal comes, and shuts down with
// everything written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryvhost/app/commands.h"
#include "ryvhost/app/descriptor_limit.h"
#include "ryvhost/app/outlet_table.h"
#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/base/listen_socket.h"
#include "ryvhost/base/private_file.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/core/call_watchdog.h"
#include "ryvhost/core/device_log.h"
#include "ryvhost/core/plugin_library.h"
#include "ryvhost/core/trace_writer.h"
#include "ryvhost/core/unit.h"
#include "ryvhost/devices/device_types.h"
#include "ryvhost/history/history_checkpointer.h"
#include "ryvhost/history/history_reader.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/history/history_writer.h"
#include "ryvhost/local/live_screen.h"
#include "ryvhost/local/text_output.h"
#include "ryvhost/net/live_units.h"
#include "ryvhost/net/outlet.h"
#include "ryvhost/system/alarm_hooks.h"
#include "ryvhost/system/service_notify.h"

namespace ryvhost {
namespace {

namespace fs = std::filesystem;

std::int64_t wall_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

fs::path absolute_path(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// The program could not start: exit status 2.
class CannotStart : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

int fail_to_start(HostLog& log, const std::string& why) {
  log.line(Priority::error, why);
  return 2;
}

// How many ports above a busy one the embedded default tries before it
// takes one the kernel picks.
constexpr int kNearbyDemoPorts = 8;

// The embedded default's servers, at the ports asked for or else its own,
// and where a port is busy (a NUT server or a web server of the machine's
// holds it) at a free one near it, said in the log so that the user knows
// where to point a client. Never a site configuration's: its addresses are
// the user's, and a busy one is reported as it is.
void place_demo_servers(SiteConfig& config, const RunOptions& options, HostLog& log) {
  const auto place = [&log](const char* name, std::vector<std::string>& listen,
                            std::optional<int> port) {
    for (std::string& address : listen) {
      if (port) address = with_port(address, *port);
      try {
        const std::string free = free_address_near(address, kNearbyDemoPorts);
        if (free != address)
          log.line(Priority::notice, std::string(name) + ": port " + port_text(address) +
                                         " is busy; the demo takes port " + port_text(free));
        address = free;
      } catch (const std::exception&) {
        // Left as it is: the server says why it cannot listen there.
      }
    }
  };
  if (config.nut) place("NUT server", config.nut->listen, options.nut_port);
  if (config.http) place("HTTP server", config.http->listen, options.http_port);
}

void ignore_signals_that_would_end_the_run() {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe on standard output must not kill the host
  // Past a file-size limit a write fails and is reported, instead of the
  // signal ending the host without a word.
  std::signal(SIGXFSZ, SIG_IGN);
}

// Whether both descriptors are the same terminal.
bool same_terminal(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::isatty(a) == 1 && ::isatty(b) == 1 && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
}

// What the run writes where, fixed before the working directory changes.
struct RunPaths {
  fs::path db;
  std::optional<fs::path> trace;
  std::optional<fs::path> wire_log;
  fs::path device_log;
  bool screen = false;  // the live screen, else one line per event
  // Without the screen: a line per round too. Not on the journal, which
  // is for events (a unit polled every 5 s would write 17,280 lines a day),
  // unless the log level is debug.
  bool round_lines = true;
};

RunPaths run_paths(const RunOptions& options, const SiteConfig& config) {
  RunPaths paths;
  paths.db = options.db ? absolute_path(*options.db) : config.database;
  if (options.trace) paths.trace = absolute_path(*options.trace);
  if (options.wire_log) paths.wire_log = absolute_path(*options.wire_log);
  paths.screen = options.view == RunOptions::View::screen ||
                 (options.view == RunOptions::View::automatic && ::isatty(STDOUT_FILENO) == 1);
  paths.round_lines = options.log_level == Priority::debug ||
                      !is_journal_stream(STDOUT_FILENO, std::getenv("JOURNAL_STREAM"));
  // The devices' lines go to a file of their own in every mode, by default
  // beside the database.
  paths.device_log = options.device_log
                         ? absolute_path(*options.device_log)
                         : paths.db.parent_path() / (paths.db.stem().string() + "-device.log");
  return paths;
}

// The site, opened: its configuration, its simulated lines, its working
// directory entered and its history database locked and open.
class Site {
 public:
  // Throws CannotStart. REQUIRES: `log` outlives the site.
  Site(const RunOptions& options, HostLog& log);
  // The simulated lines refer to the configuration's units: the site stays put.
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  std::optional<fs::path> config_file;  // none: the embedded default
  std::string origin;  // "FILE: " to put before a fault of the configuration, if there is one
  SiteConfig config;
  RunPaths paths;
  std::vector<std::unique_ptr<Pollable>> simulated_lines;
  std::unique_ptr<HistoryLock> db_lock;
  std::unique_ptr<HistoryStore> store;

 private:
  static SiteConfig load(const std::optional<fs::path>& file, const std::string& origin);
  void start_simulators(HostLog& log);
  void enter_working_directory();
  void open_history(HostLog& log);
};

Site::Site(const RunOptions& options, HostLog& log)
    : config_file(options.demo ? std::nullopt : site_config_to_read(options.config)),
      origin(config_file ? config_file->string() + ": " : ""),
      config(load(config_file, origin)),
      paths(run_paths(options, config)) {
  if (!config_file)
    place_demo_servers(config, options, log);
  else if (options.nut_port || options.http_port)
    throw CannotStart("--nut-port and --http-port are for the embedded default (--demo); " +
                      config_file->string() + " names its own addresses");
  start_simulators(log);
  enter_working_directory();
  open_history(log);
}

SiteConfig Site::load(const std::optional<fs::path>& file, const std::string& origin) {
  SiteConfig config;
  try {
    config = file ? load_site_config(*file) : embedded_default_config(default_plugin_dir());
  } catch (const ConfigError& e) {
    throw CannotStart(e.what());
  }
  try {
    check_hook_program(config.hooks);
  } catch (const ConfigError& e) {
    throw CannotStart(origin + e.what());
  }
  return config;
}

void Site::start_simulators(HostLog& log) {
  try {
    for (UnitConfig& unit : config.units)
      if (unit.simulator)
        simulated_lines.push_back(open_simulated_line(unit, config.config_dir, log));
  } catch (const ConfigError& e) {
    throw CannotStart(origin + e.what());
  } catch (const std::exception& e) {
    throw CannotStart(std::string("cannot start the simulator: ") + e.what());
  }
}

void Site::enter_working_directory() {
  std::error_code ec;
  fs::current_path(config.working_directory, ec);
  if (ec)
    throw CannotStart("working directory " + config.working_directory.string() + ": " +
                      ec.message());
}

void Site::open_history(HostLog& log) {
  try {
    db_lock = std::make_unique<HistoryLock>(paths.db);
    const int schema = HistoryStore::schema_version_of(paths.db);
    if (schema > 0 && schema < HistoryStore::kSchemaVersion)
      log.line(Priority::notice, "history database " + paths.db.string() + " is of schema " +
                                     std::to_string(schema) +
                                     ": moving its records into compact runs, once");
    const auto opening = std::chrono::steady_clock::now();
    store =
        std::make_unique<HistoryStore>(paths.db, HistoryStore::Mode::read_write, config.synchronous,
                                       config.retention_days, config.busy_timeout);
    if (const auto from = store->upgraded_from()) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - opening;
      const HistoryStore::Upgrade& upgrade = store->upgrade();
      const auto megabytes = [](std::uintmax_t bytes) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
        return std::string(text);
      };
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f", took.count());
      std::string line =
          "history database " + paths.db.string() + " upgraded from schema " +
          std::to_string(*from) + " to " + std::to_string(HistoryStore::kSchemaVersion) + " in " +
          seconds + " s: " + std::to_string(upgrade.records_moved) + " records moved into runs, ";
      line += upgrade.compacted
                  ? megabytes(upgrade.bytes_before) + " now " + megabytes(upgrade.bytes_after)
                  : "the file kept its " + megabytes(upgrade.bytes_after) +
                        " (another process had it open; the free pages are used again)";
      log.line(Priority::notice, line);
    }
    store->prune(wall_seconds());
  } catch (const std::exception& e) {
    throw CannotStart("history database " + paths.db.string() + ": " + e.what());
  }
}

// What the run writes besides the history: the trace, the device log, and
// the live screen or one line per event, with their observers of the units.
class Outputs {
 public:
  // The host's lines, written to `err_fd`, go to the screen's message area
  // while it is up, when `err_fd` is the screen's terminal. Throws
  // CannotStart. REQUIRES: `paths` and `log` outlive the outputs.
  Outputs(const RunPaths& paths, int err_fd, HostLog& log);
  ~Outputs();
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;

  TraceWriter* trace() const { return trace_.get(); }
  DeviceLog& device_log() const { return *device_log_; }
  WireLogFile* wire_log() const { return wire_log_.get(); }
  LiveScreen* view() const { return view_.get(); }  // null: the line output
  const std::vector<UnitObserver*>& observers() const { return observers_; }

  // After SIGHUP (a closed terminal, logrotate): the trace and the device
  // log go on in the files now at their paths.
  void reopen(HostLog& log);
  // Writes out the lines of the turn that ended.
  void flush_text_output() {
    if (text_output_) text_output_->flush();
  }
  // Writes out what waits and gives the terminal back, and the host's lines
  // to their descriptor. Whether the trace or the device log misses lines.
  bool finish();

 private:
  void show(int screen_fd, int err_fd, std::FILE* line_out);

  const RunPaths& paths_;
  HostLog& log_;
  bool diverted_ = false;  // the host's lines go to the screen
  std::unique_ptr<TraceWriter> trace_;
  std::unique_ptr<WireLogFile> wire_log_;
  std::unique_ptr<DeviceLog> device_log_;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> own_line_out_{nullptr, std::fclose};
  std::unique_ptr<LiveScreen> view_;
  std::unique_ptr<TextOutput> text_output_;
  std::vector<UnitObserver*> observers_;
};

Outputs::Outputs(const RunPaths& paths, int err_fd, HostLog& log) : paths_(paths), log_(log) {
  int screen_fd = -1;
  std::FILE* line_out = nullptr;
  try {
    if (paths.trace) trace_ = std::make_unique<TraceWriter>(*paths.trace, log);
    if (paths.wire_log) wire_log_ = std::make_unique<WireLogFile>(*paths.wire_log, log);
    device_log_ = std::make_unique<DeviceLog>(paths.device_log, wall_seconds);
    const int original = device_log_->original_stdout();
    if (paths.screen) {
      screen_fd = original;
    } else {
      own_line_out_.reset(::fdopen(::fcntl(original, F_DUPFD_CLOEXEC, 3), "w"));
      if (own_line_out_ == nullptr) throw std::runtime_error("cannot write standard output");
      line_out = own_line_out_.get();
    }
  } catch (const std::exception& e) {
    throw CannotStart(e.what());
  }
  show(screen_fd, err_fd, line_out);
}

Outputs::~Outputs() {
  if (diverted_) log_.divert(nullptr);
}

void Outputs::show(int screen_fd, int err_fd, std::FILE* line_out) {
  if (paths_.screen) {
    std::vector<LiveScreen::FooterItem> footer = {{"history " + paths_.db.string()},
                                                  {"device lines " + paths_.device_log.string()}};
    if (paths_.trace) footer.push_back({"trace " + paths_.trace->string()});
    view_ = std::make_unique<LiveScreen>(screen_fd, std::move(footer), wall_seconds);
    observers_.push_back(view_.get());
    // Written on the terminal, a line would be drawn over at the next redraw.
    if (same_terminal(screen_fd, err_fd)) {
      log_.divert(&view_->messages());
      diverted_ = true;
    }
  } else {
    text_output_ = std::make_unique<TextOutput>(line_out, paths_.round_lines);
    observers_.push_back(text_output_.get());
  }
}

void Outputs::reopen(HostLog& log) {
  std::string reopened;
  try {
    if (trace_) {
      trace_->reopen();
      reopened = " the trace " + paths_.trace->string();
    }
    if (wire_log_) {
      wire_log_->file().reopen();
      reopened +=
          (reopened.empty() ? " the wire log " : ", the wire log ") + paths_.wire_log->string();
    }
    device_log_->reopen();
    reopened += (reopened.empty() ? " the device log " : " and the device log ") +
                paths_.device_log.string();
    log.line(Priority::info, "SIGHUP: reopened" + reopened);
  } catch (const std::exception& e) {
    log.line(Priority::error, std::string("SIGHUP: ") + e.what());
  }
}

bool Outputs::finish() {
  flush_text_output();
  if (trace_) trace_->flush();
  if (wire_log_) wire_log_->file().flush();
  if (diverted_) {
    log_.divert(nullptr);  // what comes after goes below the last screen
    diverted_ = false;
  }
  if (view_) view_->finish();
  device_log_->finish();
  const bool device_lines_lost = device_log_->lost();
  if (device_lines_lost)
    log_.line(Priority::error,
              "cannot write the device log " + paths_.device_log.string() + "; it misses lines");
  return (trace_ && trace_->failed()) || (wire_log_ && wire_log_->file().failed()) ||
         device_lines_lost;
}

// What reaches the devices' pipe around the standard streams is taken when
// it arrives: the loop waits on the pipe instead of reading it every turn.
class OutsideCallLines : public Pollable {
 public:
  explicit OutsideCallLines(DeviceLog& log) : log_(log) {}
  int fd() const override { return log_.pipe_fd(); }
  void on_readable(Clock::time_point, bool) override { log_.take_pipe(); }
  std::optional<Clock::time_point> deadline() const override { return std::nullopt; }
  void on_deadline(Clock::time_point) override {}

 private:
  DeviceLog& log_;
};

using Units = std::vector<std::unique_ptr<Unit>>;

// Makes every configured unit, puts it on the screen, if any, and starts
// it in the loop.
Units start_units(const Site& site, Outputs& outputs, HostContext& host, EventLoop& loop) {
  Units units;
  units.reserve(site.config.units.size());
  std::vector<LiveScreen::Row> rows;
  for (const UnitConfig& config : site.config.units) {
    units.push_back(std::make_unique<Unit>(config, host));
    rows.push_back({&units.back()->state(), units.back().get()});
  }
  if (LiveScreen* view = outputs.view()) {
    view->set_rows(rows);
    view->attach(loop);
    loop.add(*view);
  }
  const Clock::time_point start = Clock::now();
  for (auto& unit : units) {
    unit->start(start);
    loop.add(*unit);
  }
  return units;
}

// Logs the units that failed, and in a run of `round_limit` rounds that
// was not stopped, those that completed none. Whether there were any.
bool report_failed_units(const Units& units, std::uint64_t round_limit, bool stopped,
                         HostLog& log) {
  std::size_t failed = 0;
  for (const auto& unit : units) {
    if (unit->failed()) {
      ++failed;
    } else if (round_limit != 0 && !stopped && unit->state().rounds_completed == 0) {
      // Its port never opened or it never answered: the run did not do its work.
      log.unit(Priority::error, unit->state(),
               "completed none of its " + std::to_string(round_limit) +
                   (round_limit == 1 ? " round" : " rounds"));
      ++failed;
    }
  }
  if (failed > 0)
    log.line(Priority::error, std::to_string(failed) + " of " + std::to_string(units.size()) +
                                  (units.size() == 1 ? " unit" : " units") + " failed");
  return failed > 0;
}

// Runs every unit until each has done its `round_limit` rounds (0: no
// limit) or a stop signal comes, then writes everything out. The exit
// status.
int run_units(Site& site, Outputs& outputs, std::uint64_t round_limit, HostLog& log) {
  try {
    if (const auto raised = fit_descriptor_limit(site.config)) log.line(Priority::info, *raised);
  } catch (const ConfigError& e) {
    throw CannotStart(site.origin + e.what());
  }
  HistoryWriter history(site.store.get(), log, {.rounds = site.config.backlog_rounds});
  PluginCache plugins;
  LiveUnits live_units;
  EventLoop loop;  // blocks the stop signals, before the watchdog's thread starts
  // A closed terminal or logrotate: the files go on at their paths.
  loop.on_signal(SIGHUP, [&] { outputs.reopen(log); });
  // A turn in which every unit and client waited is said, once a minute at
  // most, with how many more there were meanwhile.
  loop.on_long_turn([&log, said = Clock::time_point{}, unsaid = 0](Clock::duration took) mutable {
    const auto now = Clock::now();
    if (said != Clock::time_point{} && now - said < std::chrono::minutes(1)) {
      ++unsaid;
      return;
    }
    log.line(
        Priority::warning,
        "loop: a turn took " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
            " ms, more than the " + std::to_string(EventLoop::kLongTurn.count()) +
            " ms every unit and client may wait" +
            (unsaid > 0 ? " (and " + std::to_string(unsaid) + " more in the last minute)" : ""));
    said = now;
    unsaid = 0;
  });
  if (LiveScreen* view = outputs.view()) {
    // A resized terminal: the screen is drawn again to its new size.
    loop.on_signal(SIGWINCH, [view] { view->resized(); });
    // Ctrl-Z: the shell gets the terminal back as it was, and the screen
    // comes back when the host goes on.
    loop.on_signal(SIGTSTP, [view, &loop] {
      view->pause();
      const Clock::time_point stopped = Clock::now();
      ::raise(SIGSTOP);
      loop.stopped_for(Clock::now() - stopped);
    });
    loop.on_signal(SIGCONT, [view] { view->resume(); });
  }
  // The history's reads for the outlets, on a thread of their
  // own (started once the signals are taken, which it then blocks too).
  std::unique_ptr<HistoryReader> reader;
  try {
    reader = std::make_unique<HistoryReader>(site.paths.db, site.config.busy_timeout, log, loop);
  } catch (const std::exception& e) {
    throw CannotStart("history database " + site.paths.db.string() + ": " + e.what());
  }
  // The writer's checkpoints, on a thread of their own: they sync the files.
  std::unique_ptr<HistoryCheckpointer> checkpointer;
  try {
    if (site.store)
      checkpointer = std::make_unique<HistoryCheckpointer>(site.paths.db, site.store->database(),
                                                           site.config.synchronous, log);
  } catch (const std::exception& e) {
    throw CannotStart("history database " + site.paths.db.string() + ": " + e.what());
  }
  OutletContext outlet_context{.config = site.config,
                               .units = live_units,
                               .history = history,
                               .history_reads = *reader,
                               .loop = loop,
                               .log = log,
                               .wall = wall_seconds};
  std::unique_ptr<OutletSet> outlets;
  try {
    outlets = std::make_unique<OutletSet>(outlet_table(), outlet_context);
  } catch (const std::exception& e) {
    throw CannotStart(e.what());
  }
  if (LiveScreen* view = outputs.view())
    for (const OutletAddress& a : outlets->addresses())
      view->add_to_footer({a.text, a.kind == OutletAddress::Kind::hint
                                       ? LiveScreen::Importance::hint
                                       : LiveScreen::Importance::address});
  // The rounds that units completed in one turn go into one transaction,
  // and are shown once stored.
  loop.after_each_turn([&history, &outputs, &outlets] {
    history.commit();
    outlets->after_commit();  // what was just stored may go out
    outputs.flush_text_output();
    outputs.device_log().flush_streams();  // what was written outside device calls
  });
  OutsideCallLines outside_call_lines(outputs.device_log());
  loop.add(outside_call_lines);
  // A stuck device call ends the host on a stop signal, once no history
  // write is under way.
  CallWatchdog watchdog(log, site.config.stuck_call, [&history, view = outputs.view()] {
    history.stop_writing(std::chrono::seconds(5));
    if (view != nullptr) view->abandon();
  });
  ServiceNotify service;  // systemd's readiness, status and watchdog
  loop.add(service);
  AlarmHooks hooks(site.config.hooks, loop, log);
  // Who takes a unit's news, in this order: what shows it here, the
  // outlets (the view of the units first, whose signals the others send),
  // then the system's.
  std::vector<UnitObserver*> observers = outputs.observers();
  for (UnitObserver* o : outlets->observers()) observers.push_back(o);
  observers.push_back(&service);
  if (!site.config.hooks.on_alarm.empty()) observers.push_back(&hooks);
  HostContext host{.log = log,
                   .history = history,
                   .observers = observers,
                   .plugins = plugins,
                   .options = {.comm_alarm_rounds = site.config.comm_alarm_rounds},
                   .clock = wall_seconds,
                   .trace = outputs.trace(),
                   .wire_log = outputs.wire_log(),
                   .round_limit = round_limit,
                   .watchdog = &watchdog,
                   .device_log = &outputs.device_log()};
  for (auto& line : site.simulated_lines) loop.add(*line);
  const Units units = start_units(site, outputs, host, loop);
  for (std::size_t i = 0; i < units.size(); ++i)
    live_units.attach(units[i]->state(), site.config.units[i].poll_interval);
  outlets->units_attached(Clock::now());
  log.line(Priority::notice, "running " + std::to_string(units.size()) +
                                 (units.size() == 1 ? " unit" : " units") + ", history in " +
                                 site.paths.db.string() + ", device lines in " +
                                 site.paths.device_log.string());
  std::vector<const UnitState*> unit_states;
  for (const auto& unit : units) unit_states.push_back(&unit->state());
  service.ready(std::move(unit_states));

  // A run of so many rounds ends once the programs its alarms started have.
  const bool stopped =
      loop.run([&] { return host.finished_units == units.size() && hooks.idle(); });
  service.stopping();
  // Clients go before the units they read.
  outlets->finish(std::chrono::milliseconds(2000));
  // After a stop signal the programs still running get a moment to end.
  hooks.finish(stopped ? std::chrono::milliseconds(2000) : site.config.hooks.timeout);

  for (auto& unit : units) unit->stop();
  history.finish();
  const bool files_short = outputs.finish();
  if (stopped) {
    const std::string by =
        outputs.view() != nullptr && outputs.view()->quit() ? "stopped by q" : "stopped by signal";
    log.line(Priority::notice, history.failed() ? by : by + "; everything is written");
  }
  const bool units_failed = report_failed_units(units, round_limit, stopped, log);
  if (history.dropped_rounds() > 0)
    log.line(Priority::error, std::to_string(history.dropped_rounds()) +
                                  (history.dropped_rounds() == 1 ? " round" : " rounds") +
                                  " of history were never stored");
  return units_failed || history.failed() || files_short ? 1 : 0;
}

}  // namespace

fs::path default_plugin_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  // Installed, the plug-ins have a folder of their own (lib/ryvhost beside
  // bin/); in the build tree they lie in lib/ beside bin/.
  const fs::path installed = (exe.parent_path() / RYVHOST_PLUGIN_DIR_FROM_BIN).lexically_normal();
  if (fs::is_directory(installed, ec)) return installed;
  return (exe.parent_path() / ".." / "lib").lexically_normal();
}

std::optional<fs::path> installed_site_config() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !fs::is_directory(exe.parent_path() / RYVHOST_PLUGIN_DIR_FROM_BIN, ec))
    return std::nullopt;
  const fs::path prefix = exe.parent_path().parent_path();
  const fs::path etc = prefix == "/usr" || prefix == "/" ? fs::path("/etc") : prefix / "etc";
  const fs::path file = etc / "ryvhost" / "ryvhost.json";
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  return file;
}

std::optional<fs::path> site_config_to_read(const std::optional<fs::path>& given) {
  return given ? given : installed_site_config();
}

int run_command(const RunOptions& options) {
  ignore_signals_that_would_end_the_run();
  restrict_umask();
  // The host's own lines keep standard error as it was; the devices' go to
  // the device log.
  const int err_fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  HostLog log(err_fd >= 0 ? err_fd : STDERR_FILENO,
              {.level = options.log_level,
               .journal = is_journal_stream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))});
  int status = 2;
  try {
    Site site(options, log);
    Outputs outputs(site.paths, err_fd >= 0 ? err_fd : STDERR_FILENO, log);
    status = run_units(site, outputs, options.rounds, log);
  } catch (const CannotStart& e) {
    status = fail_to_start(log, e.what());
  }
  if (err_fd >= 0) ::close(err_fd);
  return status;
}

}  // namespace ryvhost
