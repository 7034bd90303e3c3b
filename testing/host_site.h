// Test fixtures for running the real ryvhost on a site of NXR units: units
// on the host's built-in simulator with a scenario of timed steps, a site
// configuration in a scratch folder (readable by its owner only, as one
// holding passwords must be), and the port a server of the host reports in
// its log ("... listening on 127.0.0.1:PORT").
#pragma once

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <json/json.h>

#include "testing/nxr_lists.h"

namespace ryv::testing {

// One step of the simulator's scenario: the eleven signals from a base
// (signal i is base + 0.25 i), the status bytes set (to 240), held for some
// seconds or, when `rounds` is given, for that many rounds.
struct SimStep {
  double base;
  std::vector<int> status_set;  // status byte indexes
  double seconds;
  int rounds = 0;
};

inline Json::Value sim_scenario(const std::vector<SimStep>& steps) {
  Json::Value doc;
  doc["loop"] = false;
  for (const SimStep& s : steps) {
    Json::Value step;
    if (s.rounds > 0)
      step["hold_rounds"] = s.rounds;
    else
      step["hold_seconds"] = s.seconds;
    for (int i = 0; i < 11; ++i) step["signals"][kNxrSignalNames[i]] = s.base + 0.25 * i;
    for (int i = 0; i < 100; ++i) step["status"][std::to_string(i)] = 0;
    for (int i : s.status_set) step["status"][std::to_string(i)] = 240;
    // Table entries all different: the transport takes an answer equal to
    // the one before as a possible duplicate and waits out the quiet time.
    if (doc["steps"].empty())
      for (int e = 0; e < 11; ++e) {
        step["e1"][std::to_string(e)] = std::string(2, "0123456789ABCDEF"[e]) + "E1";
        step["e2"][std::to_string(e)] = std::string(2, "0123456789ABCDEF"[e]) + "E2";
      }
    doc["steps"].append(step);
  }
  return doc;
}

// An NXR unit of `plugin`, a round every 200 ms, operator mode 2.
inline Json::Value nxr_unit(const std::string& name, int data_id, const std::string& plugin) {
  Json::Value u;
  u["name"] = name;
  u["plugin"] = plugin;
  u["device_type"] = "nxr";
  u["data_id"] = data_id;
  u["poll_interval_ms"] = 200;
  u["settings"]["appSetting"]["b_mode"] = 2;
  return u;
}

// The same on the built-in simulator, unpaced, at 115200 bit/s (a round
// of the transport's own timing takes some 0.4 s, at 9600 bit/s 4.4 s).
inline Json::Value simulated_nxr_unit(const std::string& name, int data_id,
                                      const std::string& plugin,
                                      const std::vector<SimStep>& steps) {
  Json::Value u = nxr_unit(name, data_id, plugin);
  u["settings"]["transport"]["answer_timeout_ms"] = 500;
  u["settings"]["transport"]["port"]["baud"] = 115200;
  u["simulator"]["pace"] = false;
  u["simulator"]["scenario"] = sim_scenario(steps);
  return u;
}

// A site in `dir` with `units` and `extra` members ("nut", "http", ...);
// the link alarm after one failed round. Returns the file, mode 0600.
inline std::filesystem::path write_site(const std::filesystem::path& dir,
                                        const std::vector<Json::Value>& units,
                                        const Json::Value& extra = Json::objectValue) {
  Json::Value c = extra;
  c["working_directory"] = dir.string();
  c["history"]["database"] = (dir / "history.db").string();
  c["comm_alarm_rounds"] = 1;
  for (const Json::Value& u : units) c["units"].append(u);
  const std::filesystem::path file = dir / "site.json";
  std::ofstream(file) << c;
  std::filesystem::permissions(
      file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  return file;
}

// The JSON of a body; null when it is not JSON.
inline Json::Value json_of(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &v, &errors)) return Json::nullValue;
  return v;
}

// The port after `before` (such as "listening on 127.0.0.1:") in `log`; 0
// when it is not there.
inline int port_in(const std::string& log, const std::string& before) {
  const auto at = log.find(before);
  if (at == std::string::npos) return 0;
  std::smatch m;
  const std::string rest = log.substr(at + before.size());
  if (!std::regex_search(rest, m, std::regex("^[0-9]+"))) return 0;
  return std::stoi(m[0]);
}

}  // namespace ryv::testing
