// The command line of ryvhost.
#include <algorithm>
#include <iostream>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "ryvhost/app/commands.h"
#include "ryvhost/base/text_format.h"
#include "ryvhost/ryvhost.h"

namespace {

using ryvhost::Format;

const std::map<std::string, Format> kFormats{
    {"table", Format::table}, {"json", Format::json}, {"csv", Format::csv}};

void add_report_options(CLI::App& cmd, ryvhost::ReportOptions& options, const char* count_help) {
  cmd.add_option("--config", options.config, "site configuration (JSON) naming the database")
      ->check(CLI::ExistingFile);
  cmd.add_option("--db", options.db, "history database; overrides the configuration's");
  cmd.add_option("--unit", options.unit, "unit name or data id (default: every unit)");
  cmd.add_option("-n,--count", options.count, count_help)->check(CLI::Range(1, 1000000));
  cmd.add_option_function<std::string>(
         "--format", [&options](const std::string& name) { options.format = kFormats.at(name); },
         "table (default), json or csv")
      ->check(CLI::IsMember({"table", "json", "csv"}));
}

// --since and --until: RFC 3339 with its offset or Unix seconds, as the
// HTTP API takes them.
void add_time_option(CLI::App& cmd, const char* name, std::optional<std::int64_t>& into,
                     const char* help) {
  cmd.add_option_function<std::string>(
         name,
         [&into, name](const std::string& text) {
           into = ryvhost::parse_time(text);
           if (!into)
             throw CLI::ValidationError(name, "\"" + text +
                                                  "\" is not a time: give RFC 3339 with an "
                                                  "offset (2025-03-01T14:05:09+08:00) or Unix "
                                                  "seconds");
         },
         help)
      ->option_text("TIME");
}

// The largest --rounds, 2^62: beyond any run, and shown as a power of two.
constexpr int kMaxRoundsPowerOfTwo = 62;

// The first word of the command line when it is no command: named, with the
// commands there are and the nearest one. false when it is a command.
bool unknown_command(const CLI::App& app, int argc, char** argv) {
  const auto word = std::find_if(argv + 1, argv + argc, [](const char* a) { return a[0] != '-'; });
  if (word == argv + argc) return false;
  const std::string typed = *word;
  std::string names;
  std::vector<std::string> commands;
  for (const CLI::App* cmd : app.get_subcommands({})) {
    if (cmd->get_name() == typed) return false;
    names += (names.empty() ? "" : ", ") + cmd->get_name();
    commands.push_back(cmd->get_name());
  }
  std::cerr << "ryvhost: unknown command \"" << typed << "\" (commands: " << names << ")";
  if (const auto nearest = ryvhost::nearest_name(typed, commands))
    std::cerr << "; did you mean " << *nearest << "?";
  std::cerr << "\n";
  return true;
}

int run_main(int argc, char** argv) {
  CLI::App app{"Runs device plug-ins against their units and keeps their alarms and history."};
  app.set_version_flag("--version", std::string("ryvhost ") + ryvhost::kVersion);
  app.require_subcommand(1);

  ryvhost::RunOptions run;
  CLI::App* run_cmd = app.add_subcommand(
      "run",
      "drive the configured units (without --config: the installed site configuration, or "
      "where there is none one NXR unit on the built-in simulator)");
  run_cmd->set_version_flag("--version", std::string("ryvhost ") + ryvhost::kVersion);
  auto* config_option = run_cmd->add_option("--config", run.config, "site configuration (JSON)")
                            ->check(CLI::ExistingFile);
  run_cmd
      ->add_flag("--demo", run.demo,
                 "one NXR unit on the built-in simulator, even where a site is installed")
      ->excludes(config_option);
  run_cmd
      ->add_option("--nut-port", run.nut_port,
                   "the embedded default's NUT port, in place of its own")
      ->check(CLI::Range(1, 65535))
      ->excludes(config_option);
  run_cmd
      ->add_option("--http-port", run.http_port,
                   "the embedded default's HTTP port, in place of its own")
      ->check(CLI::Range(1, 65535))
      ->excludes(config_option);
  run_cmd->add_option("--rounds", run.rounds, "rounds per unit, then stop (default: until stopped)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << kMaxRoundsPowerOfTwo,
                         "1 to 2^" + std::to_string(kMaxRoundsPowerOfTwo)));
  run_cmd->add_option("--db", run.db, "history database; overrides the configuration's");
  run_cmd->add_option("--trace", run.trace,
                      "write every host call of every device to FILE (JSON lines)");
  run_cmd->add_option("--wire-log", run.wire_log,
                      "write every frame and stray byte of every unit's line to FILE (JSON "
                      "lines), for nxr-sim --replay");
  run_cmd->add_option("--device-log", run.device_log,
                      "send the devices' own lines to FILE (default: <database>-device.log)");
  run_cmd
      ->add_option_function<std::string>(
          "--log-level",
          [&run](const std::string& name) { run.log_level = *ryvhost::priority_named(name); },
          "the least urgent host lines shown: error, warning, notice, info (default) or debug")
      ->check(CLI::Validator(
          [](const std::string& name) {
            return ryvhost::priority_named(name) ? std::string()
                                                 : "not one of error, warning, notice, info, debug";
          },
          "LEVEL"));
  bool want_screen = false, want_lines = false;
  auto* screen = run_cmd->add_flag("--screen", want_screen,
                                   "the live screen even when output is not a terminal");
  auto* lines = run_cmd->add_flag("--lines", want_lines,
                                  "a line per round and alarm event even on a terminal");
  screen->excludes(lines);

  ryvhost::ReportOptions history;
  CLI::App* history_cmd = app.add_subcommand("history", "the last records of each unit, decoded");
  history_cmd->set_version_flag("--version", std::string("ryvhost ") + ryvhost::kVersion);
  add_report_options(*history_cmd, history, "records per unit, the newest (default 10)");
  add_time_option(*history_cmd, "--since", history.since,
                  "records of rounds at or after TIME (RFC 3339 or Unix seconds)");
  add_time_option(*history_cmd, "--until", history.until, "records of rounds at or before TIME");
  history_cmd
      ->add_flag("--follow", history.follow,
                 "then print the rounds as they are stored, until Ctrl-C or SIGTERM")
      ->excludes("--until");
  history_cmd->add_flag("--raw", history.raw, "JSON: the stored record's bytes too, as hex");

  ryvhost::ReportOptions alarms;
  alarms.count = 50;
  CLI::App* alarms_cmd = app.add_subcommand("alarms", "active alarms and the alarm event log");
  alarms_cmd->set_version_flag("--version", std::string("ryvhost ") + ryvhost::kVersion);
  add_report_options(*alarms_cmd, alarms, "events of the log (default 50)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (app.get_subcommands().empty() && unknown_command(app, argc, argv)) return 2;
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }
  if (want_screen) run.view = ryvhost::RunOptions::View::screen;
  if (want_lines) run.view = ryvhost::RunOptions::View::lines;

  if (run_cmd->parsed()) return ryvhost::run_command(run);
  if (history_cmd->parsed()) return ryvhost::history_command(history, std::cout);
  return ryvhost::alarms_command(alarms, std::cout);
}

}  // namespace

// What escapes the commands is reported, never left to abort the program.
int main(int argc, char** argv) {
  try {
    return run_main(argc, argv);
  } catch (const std::bad_alloc&) {
    std::cerr << "ryvhost: out of memory\n";
  } catch (const std::exception& e) {
    std::cerr << "ryvhost: " << e.what() << '\n';
  }
  return 2;
}
