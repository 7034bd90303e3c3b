// `ryvhost run`: sets up the units, runs the loop, shuts down cleanly.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "ryvhost/call_watchdog.h"
#include "ryvhost/commands.h"
#include "ryvhost/event_loop.h"
#include "ryvhost/history_store.h"
#include "ryvhost/line_output.h"
#include "ryvhost/live_view.h"
#include "ryvhost/plugin_library.h"
#include "ryvhost/private_file.h"
#include "ryvhost/simulated_line.h"
#include "ryvhost/site_config.h"
#include "ryvhost/trace_writer.h"
#include "ryvhost/unit.h"

namespace ryvhost {
namespace {

namespace fs = std::filesystem;

std::int64_t wall_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// While the screen is up, standard output (where devices write their
// diagnostic lines) goes to a log file; the screen keeps the terminal.
class OutputRedirect {
 public:
  OutputRedirect() = default;
  OutputRedirect(const OutputRedirect&) = delete;
  OutputRedirect& operator=(const OutputRedirect&) = delete;
  ~OutputRedirect() { undo(); }

  // Returns a descriptor of the original standard output. Throws.
  int redirect_to(const fs::path& file) {
    const int log_fd = open_private_file(file, O_WRONLY | O_APPEND, "the device log");
    std::cout.flush();
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(log_fd, STDOUT_FILENO) < 0) {
      const int err = errno;
      ::close(log_fd);
      throw std::runtime_error(std::string("cannot redirect standard output: ") +
                               std::strerror(err));
    }
    ::close(log_fd);
    return saved_;
  }
  // Goes on in the file now at the path (after logrotate moved it away).
  // Throws; the file in use stays.
  void reopen(const fs::path& file) {
    const int log_fd = open_private_file(file, O_WRONLY | O_APPEND, "the device log");
    std::cout.flush();
    std::fflush(stdout);
    lost_ = lost_ || std::cout.bad();
    std::cout.clear();  // a failed write stopped the stream; the new file takes lines again
    ::dup2(log_fd, STDOUT_FILENO);
    ::close(log_fd);
  }
  // Whether a write to the log failed, and lines were lost.
  bool lost() {
    std::cout.flush();
    return lost_ || std::cout.bad();
  }
  void undo() {
    if (saved_ < 0) return;
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

 private:
  int saved_ = -1;
  bool lost_ = false;
};

fs::path absolute_path(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

int fail_to_start(const std::string& why) {
  std::cerr << "ryvhost: " << why << '\n';
  return 2;
}

}  // namespace

fs::path default_plugin_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return (exe.parent_path() / ".." / "lib").lexically_normal();
}

int run_command(const RunOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe on standard output must not kill the host
  // Past a file-size limit a write fails and is reported, instead of the
  // signal ending the host without a word.
  std::signal(SIGXFSZ, SIG_IGN);
  restrict_umask();
  SiteConfig site;
  try {
    site = options.config ? load_site_config(*options.config)
                          : embedded_default_config(default_plugin_dir());
  } catch (const ConfigError& e) {
    return fail_to_start(e.what());
  }
  // Every path is fixed before the working directory changes.
  const fs::path db = options.db ? absolute_path(*options.db) : site.database;
  const std::optional<fs::path> trace_file =
      options.trace ? std::optional(absolute_path(*options.trace)) : std::nullopt;
  const bool screen = options.view == RunOptions::View::screen ||
                      (options.view == RunOptions::View::automatic && ::isatty(STDOUT_FILENO) == 1);
  std::optional<fs::path> device_log;
  if (options.device_log)
    device_log = absolute_path(*options.device_log);
  else if (screen)
    device_log = db.parent_path() / (db.stem().string() + "-device.log");

  HostLog log(std::cerr);
  std::vector<std::unique_ptr<SimulatedLine>> lines;
  try {
    for (UnitConfig& unit : site.units)
      if (unit.simulator)
        lines.push_back(std::make_unique<SimulatedLine>(unit, site.config_dir, log));
  } catch (const ConfigError& e) {
    return fail_to_start(e.what());
  } catch (const std::exception& e) {
    return fail_to_start(std::string("cannot start the simulator: ") + e.what());
  }

  std::error_code ec;
  fs::current_path(site.working_directory, ec);
  if (ec)
    return fail_to_start("working directory " + site.working_directory.string() + ": " +
                         ec.message());

  std::unique_ptr<HistoryLock> db_lock;
  std::unique_ptr<HistoryStore> store;
  try {
    db_lock = std::make_unique<HistoryLock>(db);
    store = std::make_unique<HistoryStore>(db, HistoryStore::Mode::read_write, site.synchronous,
                                           site.retention_days, site.busy_timeout);
    store->prune(wall_seconds());
  } catch (const std::exception& e) {
    return fail_to_start("history database " + db.string() + ": " + e.what());
  }
  std::unique_ptr<TraceWriter> trace;
  try {
    if (trace_file) trace = std::make_unique<TraceWriter>(*trace_file);
  } catch (const std::exception& e) {
    return fail_to_start(e.what());
  }

  OutputRedirect redirect;
  int screen_fd = -1;
  std::FILE* line_out = stdout;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> own_line_out(nullptr, std::fclose);
  try {
    if (device_log) {
      const int original = redirect.redirect_to(*device_log);
      if (screen) {
        screen_fd = original;
      } else {
        own_line_out.reset(::fdopen(::fcntl(original, F_DUPFD_CLOEXEC, 3), "w"));
        if (own_line_out == nullptr) throw std::runtime_error("cannot write standard output");
        line_out = own_line_out.get();
      }
    } else if (screen) {
      screen_fd = STDOUT_FILENO;
    }
  } catch (const std::exception& e) {
    return fail_to_start(e.what());
  }

  std::string footer = "history " + db.string();
  if (device_log) footer += "   device lines " + device_log->string();
  if (trace_file) footer += "   trace " + trace_file->string();
  std::unique_ptr<LiveView> view;
  std::unique_ptr<LineOutput> line_output;
  std::vector<UnitObserver*> observers;
  if (screen) {
    view = std::make_unique<LiveView>(screen_fd, footer, wall_seconds);
    observers.push_back(view.get());
  } else {
    line_output = std::make_unique<LineOutput>(line_out);
    observers.push_back(line_output.get());
  }

  HistoryWriter history(store.get(), log, {.rounds = site.backlog_rounds});
  PluginCache plugins;
  HostContext host{.log = log,
                   .history = history,
                   .observers = observers,
                   .plugins = plugins,
                   .options = {.comm_alarm_rounds = site.comm_alarm_rounds},
                   .clock = wall_seconds,
                   .trace = trace.get(),
                   .round_limit = options.rounds};

  EventLoop loop;  // blocks the stop signals, before the watchdog's thread starts
  // A closed terminal or logrotate: the files go on at their paths.
  loop.on_hangup([&] {
    std::string reopened;
    try {
      if (trace) {
        trace->reopen();
        reopened = " the trace " + trace_file->string();
      }
      if (device_log) {
        redirect.reopen(*device_log);
        reopened += (reopened.empty() ? " the device log " : " and the device log ") +
                    device_log->string();
      }
      log.line("SIGHUP: reopened" + (reopened.empty() ? std::string(" nothing") : reopened));
    } catch (const std::exception& e) {
      log.line(std::string("SIGHUP: ") + e.what());
    }
  });
  // A stuck device call ends the host on a stop signal, once no history
  // write is under way.
  CallWatchdog watchdog(log, site.stuck_call,
                        [&history] { history.stop_writing(std::chrono::seconds(5)); });
  host.watchdog = &watchdog;
  for (auto& line : lines) loop.add(*line);
  std::vector<std::unique_ptr<Unit>> units;
  units.reserve(site.units.size());
  std::vector<LiveView::Row> rows;
  for (const UnitConfig& config : site.units) {
    units.push_back(std::make_unique<Unit>(config, host));
    rows.push_back({&units.back()->state(), units.back().get()});
  }
  if (view) {
    view->set_rows(rows);
    view->attach(loop);
    loop.add(*view);
  }
  const Clock::time_point start = Clock::now();
  for (auto& unit : units) {
    unit->start(start);
    loop.add(*unit);
  }
  log.line("running " + std::to_string(units.size()) + (units.size() == 1 ? " unit" : " units") +
           ", history in " + db.string());

  const bool stopped = loop.run([&] { return host.finished_units == units.size(); });

  for (auto& unit : units) unit->stop();
  history.finish();
  if (trace) trace->flush();
  if (view) view->finish();
  // The stream stops at its first failed write; what came after is gone.
  const bool device_lines_lost = device_log && redirect.lost();
  redirect.undo();
  if (device_lines_lost)
    log.line("cannot write the device log " + device_log->string() + "; it misses lines");
  if (stopped)
    log.line(history.failed() ? "stopped by signal" : "stopped by signal; everything is written");

  std::size_t failed = 0;
  for (const auto& unit : units) {
    if (unit->failed()) {
      ++failed;
    } else if (options.rounds != 0 && !stopped && unit->state().rounds_completed == 0) {
      // Its port never opened or it never answered: the run did not do its work.
      log.unit(unit->state(), "completed none of its " + std::to_string(options.rounds) +
                                  (options.rounds == 1 ? " round" : " rounds"));
      ++failed;
    }
  }
  if (failed > 0)
    log.line(std::to_string(failed) + " of " + std::to_string(units.size()) +
             (units.size() == 1 ? " unit" : " units") + " failed");
  if (history.dropped_rounds() > 0)
    log.line(std::to_string(history.dropped_rounds()) +
             (history.dropped_rounds() == 1 ? " round" : " rounds") +
             " of history were never stored");
  const bool files_short = (trace && trace->failed()) || device_lines_lost;
  return failed > 0 || history.failed() || files_short ? 1 : 0;
}

}  // namespace ryvhost
