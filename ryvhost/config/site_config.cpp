#include "ryvhost/config/site_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "host/pmbus_protocol.h"
#include "ryvhost/base/text_format.h"
#include "ryvhost/config/mqtt_topics.h"

namespace ryvhost {
namespace {

constexpr std::int64_t kMaxPollIntervalMs = 24LL * 3600 * 1000;
constexpr int kMaxRetentionDays = 100 * 366;
constexpr std::size_t kMaxNameLength = 64;
constexpr std::size_t kMaxConfigBytes = std::size_t{4} << 20;
constexpr std::int64_t kMaxBacklogRounds = 10000000;
constexpr std::int64_t kMaxBusyTimeoutMs = 600000;
// What a UPS's name may hold for NUT clients: they take it as one unquoted
// word, end it at @ in NAME@HOST and drop or refuse every other byte
// (non-ASCII ones too) when they list or parse the UPSes.
constexpr std::string_view kNutNameCharacters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";

// The embedded default: one NXR unit on the built-in simulator, a round
// every half second; the simulator's default scenario holds the values near
// nominal and raises status alarm NXR_2 in rounds 9 to 16. NUT clients may read it
// on the loopback address's port 3493, and a browser on port 8080, when
// those ports are free.
const std::string kDefaultText = R"json({
  "working_directory": ".",
  "history": { "database": "ryvhost.db", "retention_days": 30, "synchronous": "normal" },
  "comm_alarm_rounds": 3,
  "nut": { "listen": ["127.0.0.1:3493"] },
  "http": { "listen": ["127.0.0.1:8080"] },
  "units": [
    {
      "name": "ups-1",
      "plugin": "nxr.so",
      "device_type": "nxr",
      "data_id": 1,
      "poll_interval_ms": 500,
      "settings": {
        "appSetting": { "b_mode": 2 },
        "transport": { "address": 1, "answer_timeout_ms": 1000, "retries": 3,
                       "port": { "baud": 115200, "parity": "none" } }
      },
      "simulator": { }
    }
  ]
})json";

using ryv::jsonread::Field;
using ryv::jsonread::FieldError;
using ryv::jsonread::quoted_text;
using ryv::jsonread::unknown_member;

std::filesystem::path resolve(const Field& f, const std::filesystem::path& base_dir) {
  const std::string text = f.text();
  if (text.empty()) f.fail("must not be empty");
  if (text.find('\0') != std::string::npos) f.fail("must not hold a zero byte");
  const std::filesystem::path p(text);
  return (p.is_absolute() ? p : base_dir / p).lexically_normal();
}

// A text the host writes to a terminal, the journal, JSON, a metric label or
// an MQTT topic must be valid UTF-8 without control characters (one would
// forge a line or command a terminal) or noncharacters (which MQTT refuses).
void check_written(const Field& f, std::string_view text) {
  if (const auto fault = text_fault(text))
    f.fail("must be valid UTF-8 without control characters or noncharacters (" + quoted_text(text) +
           " holds " + fault->what + ", at byte " + std::to_string(fault->offset) + ")");
}

std::string written_text(const Field& f) {
  std::string text = f.text();
  check_written(f, text);
  return text;
}

// The character at byte `at` of UTF-8 `text`, as a message names it:
// ("a/b" holds / at byte 1), a character of many bytes whole; empty at the
// end of the text.
std::string holding(std::string_view text, std::size_t at) {
  if (at >= text.size()) return {};
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  const std::string c =
      text[at] == ' ' ? std::string("a blank") : std::string(text.substr(at, end - at));
  return " (" + quoted_text(text) + " holds " + c + " at byte " + std::to_string(at) + ")";
}

std::string first_of(std::string_view text, std::string_view chars) {
  return holding(text, text.find_first_of(chars));
}

// Characters of UTF-8 text: every byte but the continuation bytes 10xxxxxx.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// A name the host shows and serves (a unit's, its maker's or model's).
std::string short_name(const Field& f) {
  const std::string name = f.text();
  if (name.empty() || characters(name) > kMaxNameLength)
    f.fail("must hold 1 to " + std::to_string(kMaxNameLength) + " characters");
  check_written(f, name);
  return name;
}

RyvVDevice::BAOSetting report_setting(const Field& f) {
  f.only({"abs_delta", "pct_delta", "period_minutes"});
  RyvVDevice::BAOSetting s{};  // all zero, as a map entry of the host starts
  if (f.has("abs_delta")) {
    s.abs_on = true;
    s.abs_delta = static_cast<float>(f["abs_delta"].number());
  }
  if (f.has("pct_delta")) {
    s.pct_on = true;
    s.pct_delta = static_cast<float>(f["pct_delta"].number());
  }
  if (f.has("period_minutes")) {
    s.period_on = true;
    s.period_minutes = static_cast<float>(f["period_minutes"].number());
  }
  return s;
}

UnitConfig parse_unit(const Field& f, const std::filesystem::path& base_dir) {
  f.only({"name", "nut_name", "plugin", "device_type", "manufacturer", "model", "data_id",
          "poll_interval_ms", "settings", "alarm_levels", "alarm_thresholds", "bao_settings",
          "simulator"});
  f.require({"name", "plugin", "data_id"});
  UnitConfig unit;
  unit.path = f.path();
  unit.name = short_name(f["name"]);
  if (f.has("nut_name")) {
    unit.nut_name = short_name(f["nut_name"]);
    const std::size_t not_for_nut = unit.nut_name.find_first_not_of(kNutNameCharacters);
    if (not_for_nut != std::string::npos)
      f["nut_name"].fail("must hold only ASCII letters, digits, -, _ and ." +
                         holding(unit.nut_name, not_for_nut));
  }
  unit.plugin = resolve(f["plugin"], base_dir);
  if (f.has("device_type")) unit.device_type = written_text(f["device_type"]);
  if (f.has("manufacturer")) unit.manufacturer = short_name(f["manufacturer"]);
  if (f.has("model")) unit.model = short_name(f["model"]);
  unit.data_id = static_cast<std::uint32_t>(
      f["data_id"].integer(0, std::numeric_limits<std::uint32_t>::max()));
  if (f.has("poll_interval_ms"))
    unit.poll_interval =
        std::chrono::milliseconds(f["poll_interval_ms"].integer(0, kMaxPollIntervalMs));
  if (f.has("settings")) {
    const Field settings = f["settings"];
    settings.expect_object();
    // The transport's part is checked by the transport's own rules, so that
    // a fault stops the start instead of one unit's run; the rest is the
    // device's.
    if (const auto fault = PMBusProtocol::check_settings(settings.value())) {
      const std::string at = settings.path() + "." + fault->path;
      if (!fault->unknown.empty()) throw unknown_member(at, fault->unknown, fault->known);
      throw FieldError(at, fault->why);
    }
    unit.settings = settings.value();
  }
  if (f.has("alarm_levels")) {
    const Field levels = f["alarm_levels"];
    levels.expect_object();
    for (const std::string& id : levels.value().getMemberNames())
      unit.alarm_levels[id] = static_cast<int>(
          levels[id].integer(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
  }
  if (f.has("alarm_thresholds")) {
    const Field limits = f["alarm_thresholds"];
    limits.expect_object();
    for (const std::string& id : limits.value().getMemberNames())
      unit.alarm_thresholds[id] = static_cast<float>(limits[id].number());
  }
  if (f.has("bao_settings")) {
    const Field reports = f["bao_settings"];
    reports.expect_object();
    for (const std::string& key : reports.value().getMemberNames())
      unit.bao_settings[key] = report_setting(reports[key]);
  }
  if (f.has("simulator")) {
    f["simulator"].expect_object();
    unit.simulator = f["simulator"].value();
  }
  return unit;
}

// "HOST:PORT" or "[IPV6]:PORT", PORT 0 to 65535 (0: one the system picks).
std::string listen_address(const Field& f) {
  const std::string text = written_text(f);
  const auto colon = text.rfind(':');
  const bool bracketed = !text.empty() && text.front() == '[';
  if (colon == std::string::npos || colon == 0 ||
      (bracketed && (colon < 2 || text[colon - 1] != ']')) ||
      (!bracketed && text.find(':') != colon))
    f.fail("must be HOST:PORT, or [IPV6 ADDRESS]:PORT");
  const std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) > 65535)
    f.fail("the port must be a number from 0 to 65535");
  return text;
}

std::vector<std::string> listen_list(const Field& f) {
  if (!f.value().isArray() || f.value().empty()) f.fail("must be a non-empty list of addresses");
  std::vector<std::string> listen;
  for (Json::ArrayIndex i = 0; i < f.value().size(); ++i) listen.push_back(listen_address(f.at(i)));
  return listen;
}

NutConfig parse_nut(const Field& f) {
  f.only({"listen", "max_clients", "max_clients_per_address", "idle_timeout_s", "request_timeout_s",
          "users"});
  NutConfig nut;
  f.require({"listen"});
  nut.listen = listen_list(f["listen"]);
  if (f.has("max_clients"))
    nut.max_clients = static_cast<std::size_t>(f["max_clients"].integer(1, 1024));
  if (f.has("max_clients_per_address")) {
    const Field per_address = f["max_clients_per_address"];
    nut.max_clients_per_address = static_cast<std::size_t>(per_address.integer(1, 1024));
    if (nut.max_clients_per_address > nut.max_clients)
      per_address.fail("must not be more than nut.max_clients (" + std::to_string(nut.max_clients) +
                       ")");
  } else {
    nut.max_clients_per_address = std::min(nut.max_clients_per_address, nut.max_clients);
  }
  if (f.has("idle_timeout_s"))
    nut.idle_timeout = std::chrono::seconds(f["idle_timeout_s"].integer(1, 86400));
  if (f.has("request_timeout_s"))
    nut.request_timeout = std::chrono::seconds(f["request_timeout_s"].integer(1, 3600));
  if (f.has("users")) {
    const Field users = f["users"];
    users.expect_object();
    for (const std::string& name : users.value().getMemberNames()) {
      const Field user = users[name];
      if (name.empty() || name.find_first_of(" \t\"\\") != std::string::npos)
        user.fail("a user name must not be empty nor hold blanks, quotes or backslashes");
      check_written(user, name);
      user.only({"password", "upsmon"});
      user.require({"password", "upsmon"});
      NutUser u;
      u.password = user["password"].text();
      if (u.password.empty()) user["password"].fail("must not be empty");
      u.primary = user["upsmon"].choice({"primary", "secondary"}) == 0;
      nut.users[name] = std::move(u);
    }
  }
  return nut;
}

HttpConfig parse_http(const Field& f) {
  f.only({"listen", "max_connections", "max_connections_per_address", "host_names"});
  HttpConfig http;
  f.require({"listen"});
  http.listen = listen_list(f["listen"]);
  if (f.has("max_connections"))
    http.max_connections = static_cast<std::size_t>(f["max_connections"].integer(1, 1024));
  if (f.has("max_connections_per_address"))
    http.max_connections_per_address =
        static_cast<std::size_t>(f["max_connections_per_address"].integer(1, 1024));
  http.max_connections_per_address =
      std::min(http.max_connections_per_address, http.max_connections);
  if (f.has("host_names")) {
    const Field names = f["host_names"];
    if (!names.value().isArray()) names.fail("must be a list of host names");
    for (Json::ArrayIndex i = 0; i < names.value().size(); ++i) {
      std::string name = names.at(i).text();
      if (name.empty() || name == "." ||
          name.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                 "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") != std::string::npos)
        names.at(i).fail(
            "must be a host name of letters, digits, dots and hyphens, without a port");
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name.ends_with('.')) name.pop_back();  // as the server compares them
      http.host_names.push_back(std::move(name));
    }
  }
  return http;
}

// Reads a password file: its first line. Refused while others than its
// owner may read it.
std::string read_password_file(const Field& f, const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) f.fail(file.string() + " cannot be read");
  if ((info.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    f.fail(file.string() + " may be read by others (mode " + mode +
           "); make it its owner's alone: chmod 600 " + file.string());
  }
  std::ifstream in(file);
  std::string password;
  if (!in || !std::getline(in, password)) f.fail(file.string() + " cannot be read");
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

MqttConfig parse_mqtt(const Field& f, const std::filesystem::path& base_dir) {
  f.only({"broker", "client_id", "topic_prefix", "username", "password_file", "tls",
          "home_assistant"});
  MqttConfig mqtt;
  f.require({"broker"});
  const std::string broker = written_text(f["broker"]);
  std::string rest;
  if (broker.rfind("mqtt://", 0) == 0) {
    rest = broker.substr(7);
  } else if (broker.rfind("mqtts://", 0) == 0) {
    rest = broker.substr(8);
    mqtt.tls = true;
    mqtt.port = 8883;
  } else {
    f["broker"].fail("must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
  }
  const auto colon = rest.rfind(':');
  if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
    const std::string port = rest.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
      f["broker"].fail("the port must be a number from 1 to 65535");
    mqtt.port = std::stoi(port);
    rest = rest.substr(0, colon);
  }
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']')
    rest = rest.substr(1, rest.size() - 2);
  if (rest.empty() || rest.find_first_of("/ ") != std::string::npos)
    f["broker"].fail("names no host");
  mqtt.host = rest;
  mqtt.client_id = f.has("client_id") ? written_text(f["client_id"]) : "ryvhost";
  if (mqtt.client_id.empty() || mqtt.client_id.size() > 64)
    f["client_id"].fail("must hold 1 to 64 bytes");
  mqtt.topic_prefix = f.has("topic_prefix") ? written_text(f["topic_prefix"]) : "ryvhost";
  if (mqtt.topic_prefix.empty() || mqtt.topic_prefix.find_first_of("#+") != std::string::npos ||
      mqtt.topic_prefix.back() == '/')
    f["topic_prefix"].fail("must be a topic without wildcards and without a trailing /" +
                           first_of(mqtt.topic_prefix, "#+"));
  const std::string host_topic = host_availability_topic(mqtt.topic_prefix);
  if (const auto why = topic_refusal(host_topic))
    f["topic_prefix"].fail("gives the topic " + quoted_text(host_topic) + ", which " + *why);
  // The library refuses a user name that is not UTF-8.
  if (f.has("username")) mqtt.username = written_text(f["username"]);
  if (f.has("password_file")) {
    if (mqtt.username.empty()) f["password_file"].fail("needs \"username\"");
    mqtt.password = read_password_file(f["password_file"], resolve(f["password_file"], base_dir));
  }
  if (f.has("tls")) {
    const Field tls = f["tls"];
    tls.only({"ca_file"});
    mqtt.tls = true;
    if (tls.has("ca_file")) mqtt.ca_file = resolve(tls["ca_file"], base_dir);
  }
  if (f.has("home_assistant")) mqtt.home_assistant = f["home_assistant"].boolean();
  return mqtt;
}

HookConfig parse_hooks(const Field& f, const std::filesystem::path& base_dir) {
  f.only({"on_alarm", "timeout_ms", "max_running"});
  HookConfig hooks;
  if (f.has("on_alarm")) {
    const Field argv = f["on_alarm"];
    if (!argv.value().isArray() || argv.value().empty())
      argv.fail("must be a non-empty list: the program, then its arguments");
    hooks.on_alarm.push_back(resolve(argv.at(0), base_dir).string());
    for (Json::ArrayIndex i = 1; i < argv.value().size(); ++i) {
      const std::string arg = argv.at(i).text();
      if (arg.find('\0') != std::string::npos) argv.at(i).fail("must not hold a zero byte");
      hooks.on_alarm.push_back(arg);
    }
  }
  if (f.has("timeout_ms"))
    hooks.timeout = std::chrono::milliseconds(f["timeout_ms"].integer(100, 3600000));
  if (f.has("max_running"))
    hooks.max_running = static_cast<std::size_t>(f["max_running"].integer(1, 64));
  return hooks;
}

// The reader's first error on one line: "line 3, column 14: not valid
// JSON: Missing ',' or '}' in object declaration". Its text is
// "* Line L, Column C\n  WHAT\n", then perhaps "See Line ..." and more
// errors; a nesting too deep comes without a place.
std::string json_fault(const std::string& errors) {
  std::string place;
  std::string what = errors;
  unsigned line = 0;
  unsigned column = 0;
  int consumed = 0;
  if (std::sscanf(errors.c_str(), "* Line %u, Column %u%n", &line, &column, &consumed) == 2) {
    place = "line " + std::to_string(line) + ", column " + std::to_string(column) + ": ";
    what = errors.substr(static_cast<std::size_t>(consumed));
  }
  const auto begin = what.find_first_not_of(" \n");
  what = begin == std::string::npos ? std::string() : what.substr(begin);
  what = what.substr(0, what.find('\n'));
  while (!what.empty() && what.back() == ' ') what.pop_back();
  // A duplicate key is quoted as it stands, control characters and all.
  return place + "not valid JSON: " + fit_width(what, 160);
}

Json::Value parse_json(const std::string& text, const std::string& origin) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception& e) {
    errors = e.what();  // nesting past the reader's depth limit throws instead of failing
  }
  if (!parsed) throw ConfigError(origin + ": " + json_fault(errors));
  return root;
}

}  // namespace

SiteConfig parse_site_config(const std::string& text, const std::string& origin,
                             const std::filesystem::path& base_dir) {
  const Json::Value root = parse_json(text, origin);
  try {
    const Field top(root, "");
    if (!root.isObject()) throw ConfigError("the configuration must be a JSON object");
    top.only({"working_directory", "history", "comm_alarm_rounds", "stuck_call_seconds", "nut",
              "http", "mqtt", "hooks", "units"});
    SiteConfig site;
    site.config_dir = base_dir;
    site.working_directory =
        top.has("working_directory") ? resolve(top["working_directory"], base_dir) : base_dir;
    site.database = base_dir / "ryvhost.db";
    if (top.has("history")) {
      const Field history = top["history"];
      history.only(
          {"database", "retention_days", "synchronous", "backlog_rounds", "busy_timeout_ms"});
      if (history.has("database")) site.database = resolve(history["database"], base_dir);
      if (history.has("retention_days"))
        site.retention_days =
            static_cast<int>(history["retention_days"].integer(0, kMaxRetentionDays));
      if (history.has("backlog_rounds"))
        site.backlog_rounds =
            static_cast<std::size_t>(history["backlog_rounds"].integer(1, kMaxBacklogRounds));
      if (history.has("busy_timeout_ms"))
        site.busy_timeout =
            std::chrono::milliseconds(history["busy_timeout_ms"].integer(0, kMaxBusyTimeoutMs));
      if (history.has("synchronous"))
        site.synchronous = history["synchronous"].choice({"normal", "full"}) == 0
                               ? Synchronous::normal
                               : Synchronous::full;
    }
    if (top.has("comm_alarm_rounds"))
      site.comm_alarm_rounds = static_cast<int>(top["comm_alarm_rounds"].integer(1, 1000000));
    if (top.has("stuck_call_seconds"))
      site.stuck_call = std::chrono::seconds(top["stuck_call_seconds"].integer(1, 3600));
    if (top.has("nut")) site.nut = parse_nut(top["nut"]);
    if (top.has("http")) site.http = parse_http(top["http"]);
    if (top.has("mqtt")) site.mqtt = parse_mqtt(top["mqtt"], base_dir);
    if (top.has("hooks")) site.hooks = parse_hooks(top["hooks"], base_dir);
    top.require({"units"});
    const Field units = top["units"];
    if (!units.value().isArray() || units.value().empty()) units.fail("must be a non-empty list");
    std::set<std::string> names;
    std::set<std::uint32_t> ids;
    std::set<std::string> nut_names;
    for (Json::ArrayIndex i = 0; i < units.value().size(); ++i) {
      const Field entry = units.at(i);
      UnitConfig unit = parse_unit(entry, base_dir);
      if (!names.insert(unit.name).second)
        entry["name"].fail("\"" + unit.name + "\" names two units");
      if (!ids.insert(unit.data_id).second)
        entry["data_id"].fail(std::to_string(unit.data_id) + " is the data id of two units");
      // An MQTT topic level may not hold a wildcard or a level separator.
      if (site.mqtt && unit.name.find_first_of("#+/") != std::string::npos)
        entry["name"].fail("must not hold #, + or / while \"mqtt\" publishes the units" +
                           first_of(unit.name, "#+/"));
      if (site.mqtt)
        for (const char* leaf : kUnitTopicLeaves) {
          const std::string topic = unit_topic(site.mqtt->topic_prefix, unit.name, leaf);
          if (const auto why = topic_refusal(topic))
            entry["name"].fail("gives the topic " + quoted_text(topic) +
                               " under mqtt.topic_prefix, which " + *why);
        }
      const std::string& name_for_nut = unit.name_for_nut();
      const Field nut_name_field = unit.nut_name.empty() ? entry["name"] : entry["nut_name"];
      if (!nut_names.insert(name_for_nut).second)
        nut_name_field.fail("\"" + name_for_nut + "\" is the NUT name of two units");
      const std::size_t not_for_nut = name_for_nut.find_first_not_of(kNutNameCharacters);
      if (site.nut && not_for_nut != std::string::npos)
        entry["name"].fail(
            "must hold only ASCII letters, digits, -, _ and . while \"nut\" serves the units" +
            holding(unit.name, not_for_nut) + "; or give it a \"nut_name\"");
      site.units.push_back(std::move(unit));
    }
    site.working_directory = site.working_directory.lexically_normal();
    return site;
  } catch (const FieldError& e) {
    throw ConfigError(origin + ": " + e.what());
  }
}

SiteConfig load_site_config(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConfigError(file.string() + ": cannot be read: " + std::strerror(errno));
  // Never more than the cap is read, whatever the file claims: a device
  // such as /dev/zero has no size and no end.
  std::string text;
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes)
      throw ConfigError(file.string() + ": larger than " + std::to_string(kMaxConfigBytes >> 20) +
                        " MiB, the most a configuration may hold");
  }
  if (in.bad()) throw ConfigError(file.string() + ": cannot be read: " + std::strerror(errno));
  const std::filesystem::path dir = std::filesystem::absolute(file).parent_path();
  SiteConfig site = parse_site_config(text, file.string(), dir);
  struct stat info {};
  if (site.nut && !site.nut->users.empty() && ::stat(file.c_str(), &info) == 0 &&
      (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    throw ConfigError(file.string() +
                      ": holds the passwords of nut.users but others may read it (mode " + mode +
                      "); make it readable by its owner only: chmod 600 " + file.string());
  }
  return site;
}

const std::string& embedded_default_text() { return kDefaultText; }

SiteConfig embedded_default_config(const std::filesystem::path& plugin_dir) {
  SiteConfig site =
      parse_site_config(kDefaultText, "embedded default", std::filesystem::current_path());
  for (UnitConfig& unit : site.units)
    unit.plugin =
        (std::filesystem::absolute(plugin_dir) / unit.plugin.filename()).lexically_normal();
  // Another program may hold the ports.
  site.nut->required = false;
  site.http->required = false;
  return site;
}

}  // namespace ryvhost
