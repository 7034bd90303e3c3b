// The site configuration: which units the host drives and how, where it
// keeps history. Read from a JSON file (its members: ryvhost.json(5),
// docs/man/ryvhost.json.5.scd) or taken from the embedded default.
//
// Parsing validates everything the host itself uses and reports the first
// fault as ConfigError naming the member ("units[1].data_id: ..."). A unit's
// "settings" document is the device's and its transport's: it is passed on
// as it stands. Relative paths are taken from the configuration file's
// folder and made absolute here, so nothing later depends on the working
// directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <json/json.h>

#include "host/ryv_device.h"
#include "jsonread/field.h"
#include "ryvhost/config/history_settings.h"

namespace ryvhost {

// A configuration that cannot be used; what() is the whole message. It is
// of one kind with the JSON reader's faults: catching FieldError takes it
// too.
class ConfigError : public ryv::jsonread::FieldError {
 public:
  using FieldError::FieldError;
};

struct UnitConfig {
  std::string path;  // where the configuration holds it, for messages: "units[1]"
  std::string name;
  std::string nut_name;          // empty: NUT serves the unit under its name
  std::filesystem::path plugin;  // absolute
  std::string device_type;       // empty: whatever the plug-in's first provider makes
  std::string manufacturer;      // what the site says of the device; empty: not said
  std::string model;
  std::uint32_t data_id = 0;
  std::chrono::milliseconds poll_interval{5000};
  Json::Value settings{Json::objectValue};  // handed to InitSetting
  std::map<std::string, int> alarm_levels;
  std::map<std::string, float> alarm_thresholds;
  std::map<std::string, RyvVDevice::BAOSetting> bao_settings;
  // Present: the host runs the built-in simulator on a pseudo-terminal for
  // this unit, with this scenario, and points the unit's port at it.
  std::optional<Json::Value> simulator;

  // What NUT clients know the unit by. Everything else (logs, history,
  // JSON, MQTT) uses name.
  const std::string& name_for_nut() const { return nut_name.empty() ? name : nut_name; }
};

// The NUT network protocol server ("nut"): addresses to listen on, users
// for upsmon.
struct NutUser {
  std::string password;
  bool primary = false;  // "upsmon": "primary"; else "secondary"
};
struct NutConfig {
  std::vector<std::string> listen;  // "HOST:PORT", "[IPV6]:PORT"
  std::size_t max_clients = 32;
  // So that one address cannot take every place; never above max_clients.
  std::size_t max_clients_per_address = 8;
  std::chrono::seconds idle_timeout{120};  // a client silent this long is disconnected
  // A request line begun must end within this, so that a client trickling
  // bytes does not keep its place.
  std::chrono::seconds request_timeout{10};
  std::map<std::string, NutUser> users;
  // A listen address that cannot be bound stops the start; the embedded
  // default only says so and runs without the server.
  bool required = true;
};

// The HTTP side ("http"): metrics, the JSON API and the dashboard.
struct HttpConfig {
  std::vector<std::string> listen;  // "HOST:PORT", "[IPV6]:PORT"
  std::size_t max_connections = 64;
  // So that one client address cannot take every connection; never more
  // than max_connections.
  std::size_t max_connections_per_address = 16;
  // Names besides IP literals and "localhost" that a request's Host may
  // give (lower case, no port): a page served under any other name, such
  // as an attacker's name pointed at this machine, is refused.
  std::vector<std::string> host_names;
  bool required = true;  // as NutConfig::required
};

// Publishing to an MQTT broker ("mqtt").
struct MqttConfig {
  std::string host;
  int port = 1883;
  bool tls = false;  // mqtts://
  std::string client_id;
  std::string topic_prefix;
  std::string username;
  std::string password;           // read from password_file
  std::filesystem::path ca_file;  // empty: the system's
  bool home_assistant = false;    // discovery messages under homeassistant/
};

// Programs run on alarm events ("hooks").
struct HookConfig {
  std::vector<std::string> on_alarm;  // argument vector, the program absolute; empty: none
  std::chrono::milliseconds timeout{10000};
  std::size_t max_running = 4;
};

struct SiteConfig {
  std::filesystem::path config_dir;         // absolute; relative paths were taken from here
  std::filesystem::path working_directory;  // absolute; ./ini/ of the devices lies here
  std::filesystem::path database;           // absolute
  int retention_days = 30;                  // 0 keeps everything
  Synchronous synchronous = Synchronous::normal;
  std::size_t backlog_rounds = 10000;  // rounds kept in memory while the database refuses them
  std::chrono::milliseconds busy_timeout{2000};  // how long a lock held elsewhere is waited for
  int comm_alarm_rounds = 3;                     // failed rounds in a row that raise the link alarm
  std::chrono::seconds stuck_call{10};           // a device call running longer is reported
  std::optional<NutConfig> nut;                  // absent: no NUT server
  std::optional<HttpConfig> http;                // absent: no HTTP side
  std::optional<MqttConfig> mqtt;                // absent: no MQTT
  HookConfig hooks;
  std::vector<UnitConfig> units;
};

// `text` is the configuration; `origin` names it in messages; relative
// paths are taken from `base_dir`.
SiteConfig parse_site_config(const std::string& text, const std::string& origin,
                             const std::filesystem::path& base_dir);
// Reads and parses the file. A file that holds passwords (nut.users) and
// that others than its owner may read is refused.
SiteConfig load_site_config(const std::filesystem::path& file);
// One NXR unit on the built-in simulator; the plug-in is the one in
// `plugin_dir`, history goes to ryvhost.db in the current directory.
SiteConfig embedded_default_config(const std::filesystem::path& plugin_dir);
// The embedded default as JSON text (its plug-in path is filled in later).
const std::string& embedded_default_text();

}  // namespace ryvhost
