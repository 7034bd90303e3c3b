// The sub-commands of the ryvhost program, behind its command line
// (main.cpp). Each returns the process's exit status: 0 success, 1 when
// something failed while running (a unit, the history), 2 when it could not
// start (configuration, database, files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "ryvhost/base/host_log.h"

namespace ryvhost {

struct RunOptions {
  // None: the installed site configuration when the program runs installed
  // and it exists (installed_site_config()), else the embedded default.
  std::optional<std::filesystem::path> config;
  bool demo = false;  // the embedded default, installed or not
  // The embedded default's ports in place of its own; for no site
  // configuration.
  std::optional<int> nut_port, http_port;
  std::uint64_t rounds = 0;                 // per unit; 0: until stopped
  std::optional<std::filesystem::path> db;  // overrides the configuration's
  std::optional<std::filesystem::path> trace;
  std::optional<std::filesystem::path> wire_log;
  std::optional<std::filesystem::path> device_log;
  enum class View { automatic, screen, lines };
  View view = View::automatic;
  Priority log_level = Priority::info;  // host lines less urgent are dropped
};

int run_command(const RunOptions& options);

enum class Format { table, json, csv };

struct ReportOptions {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> db;
  std::optional<std::string> unit;  // a name or a data id; none: every unit
  int count = 10;                   // per unit, the newest
  Format format = Format::table;
  // history: round times from `since` to `until` (Unix seconds, both
  // included); after the last records, the ones stored from then on until
  // SIGINT or SIGTERM; the stored bytes in JSON.
  std::optional<std::int64_t> since, until;
  bool follow = false;
  bool raw = false;
};

int history_command(const ReportOptions& options, std::ostream& out);
int alarms_command(const ReportOptions& options, std::ostream& out);

// Where the plug-ins lie: the installed folder (../lib/ryvhost) next to
// this executable's folder, or else the build tree's ../lib.
std::filesystem::path default_plugin_dir();

// The site configuration installed with this executable, when it runs
// installed (its plug-ins in their folder beside bin/) and the file is
// there: PREFIX/etc/ryvhost/ryvhost.json, or /etc/ryvhost/ryvhost.json for
// the system's prefixes, where dist/install_site.cmake installs it.
std::optional<std::filesystem::path> installed_site_config();

// The configuration a command reads: `given`, else the installed one, else
// none (the embedded default).
std::optional<std::filesystem::path> site_config_to_read(
    const std::optional<std::filesystem::path>& given);

}  // namespace ryvhost
