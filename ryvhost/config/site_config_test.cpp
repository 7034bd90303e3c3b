// The site configuration: what a valid file gives, and the message a broken
// one gets.
#include "ryvhost/config/site_config.h"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using ryvhost::ConfigError;
using ryvhost::parse_site_config;

TEST(SiteConfig, ReadsEveryMemberAndResolvesPathsFromTheConfigurationsFolder) {
  const auto site = parse_site_config(R"({
    "working_directory": "site",
    "history": {"database": "/var/lib/h.db", "retention_days": 7, "synchronous": "full"},
    "comm_alarm_rounds": 5,
    "units": [{
      "name": "ups-1", "plugin": "../lib/nxr.so", "device_type": "nxr", "data_id": 4294967295,
      "poll_interval_ms": 250,
      "settings": {"appSetting": {"b_mode": "3"}, "transport": {"retries": 1}},
      "alarm_levels": {"2A2430401": 2},
      "alarm_thresholds": {"2A2430401": 1.5},
      "bao_settings": {"in_va": {"abs_delta": 2, "period_minutes": 10}},
      "simulator": {"pace": false}
    }]})",
                                      "test", "/etc/ryv");
  EXPECT_EQ(site.working_directory, fs::path("/etc/ryv/site"));
  EXPECT_EQ(site.database, fs::path("/var/lib/h.db"));
  EXPECT_EQ(site.retention_days, 7);
  EXPECT_EQ(site.synchronous, ryvhost::Synchronous::full);
  EXPECT_EQ(site.comm_alarm_rounds, 5);
  ASSERT_EQ(site.units.size(), 1U);
  const auto& u = site.units[0];
  EXPECT_EQ(u.plugin, fs::path("/etc/lib/nxr.so"));
  EXPECT_EQ(u.data_id, 4294967295U);
  EXPECT_EQ(u.poll_interval.count(), 250);
  EXPECT_EQ(u.settings["appSetting"]["b_mode"].asString(), "3");
  EXPECT_EQ(u.alarm_levels.at("2A2430401"), 2);
  EXPECT_EQ(u.alarm_thresholds.at("2A2430401"), 1.5F);
  const auto& report = u.bao_settings.at("in_va");
  EXPECT_TRUE(report.abs_on);
  EXPECT_EQ(report.abs_delta, 2.0F);
  EXPECT_FALSE(report.pct_on);
  EXPECT_TRUE(report.period_on);
  EXPECT_EQ(report.period_minutes, 10.0F);
  EXPECT_EQ(report.last_time, 0U);
  ASSERT_TRUE(u.simulator);
}

TEST(SiteConfig, DefaultsFillWhatIsLeftOut) {
  const auto site = parse_site_config(
      R"({"units": [{"name": "a", "plugin": "p.so", "data_id": 1}]})", "test", "/srv");
  EXPECT_EQ(site.working_directory, fs::path("/srv"));
  EXPECT_EQ(site.database, fs::path("/srv/ryvhost.db"));
  EXPECT_EQ(site.retention_days, 30);
  EXPECT_EQ(site.synchronous, ryvhost::Synchronous::normal);
  EXPECT_EQ(site.comm_alarm_rounds, 3);
  EXPECT_EQ(site.units[0].poll_interval.count(), 5000);
  EXPECT_TRUE(site.units[0].settings.isObject());
  EXPECT_FALSE(site.units[0].simulator);
}

TEST(SiteConfig, ABrokenConfigurationNamesItsFault) {
  const std::string unit = R"("name": "a", "plugin": "p.so", "data_id": 1)";
  struct Case {
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"{\"units\": [", "not valid JSON"},
      {R"({"units": [{)" + unit + "}], \"units\": []}", "not valid JSON"},  // duplicate key
      {"{\"units\": " + std::string(1100, '[') + std::string(1100, ']') + "}",
       "not valid JSON"},  // deeper than the reader's limit
      {"[]", "must be a JSON object"},
      {"{}", "misses \"units\""},
      {R"({"units": []})", "units: must be a non-empty list"},
      {R"({"unit": [{)" + unit + "}]}",
       "site.json: \"unit\": unknown member (did you mean \"units\"?)"},
      {R"({"units": [{"plugin": "p.so", "data_id": 1}]})", "units[0]: misses \"name\""},
      {R"({"units": [{)" + unit + R"(, "pol_interval_ms": 5}]})",
       "site.json: units[0].\"pol_interval_ms\": unknown member (did you mean "
       "\"poll_interval_ms\"?)"},
      {R"({"units": [{"name": "", "plugin": "p.so", "data_id": 1}]})",
       "units[0].name: must hold 1 to 64"},
      {R"({"units": [{"name": "a\u0007", "plugin": "p.so", "data_id": 1}]})", "control characters"},
      {R"({"units": [{"name": "a", "plugin": "", "data_id": 1}]})",
       "units[0].plugin: must not be empty"},
      {R"({"units": [{"name": "a", "plugin": "p.so", "data_id": -1}]})",
       "units[0].data_id: must be from 0 to 4294967295"},
      {R"({"units": [{"name": "a", "plugin": "p.so", "data_id": 4294967296}]})",
       "must be from 0 to 4294967295"},
      {R"({"units": [{"name": "a", "plugin": "p.so", "data_id": 1.5}]})",
       "units[0].data_id: must be a whole number"},
      {R"({"units": [{"name": "a", "plugin": "p.so", "data_id": "1"}]})",
       "units[0].data_id: must be a whole number"},
      {R"({"units": [{)" + unit + R"(, "poll_interval_ms": -1}]})",
       "poll_interval_ms: must be from 0"},
      {R"({"units": [{)" + unit + R"(, "settings": []}]})", "units[0].settings: must be an object"},
      {R"({"units": [{)" + unit + R"(, "alarm_levels": {"x": "high"}}]})",
       "alarm_levels.x: must be a whole number"},
      {R"({"units": [{)" + unit + R"(, "bao_settings": {"in_va": {"abs": 1}}}]})",
       "units[0].bao_settings.in_va.\"abs\": unknown member"},
      {R"({"units": [{)" + unit + "}, {" + unit + "}]}", "units[1].name: \"a\" names two units"},
      {R"({"units": [{)" + unit + R"(}, {"name": "b", "plugin": "p.so", "data_id": 1}]})",
       "units[1].data_id: 1 is the data id of two units"},
      {R"({"history": {"synchronous": "sometimes"}, "units": [{)" + unit + "}]}",
       "history.synchronous: must be \"normal\" or \"full\""},
      {R"({"history": {"retention_days": -3}, "units": [{)" + unit + "}]}",
       "history.retention_days: must be from 0"},
      {R"({"comm_alarm_rounds": 0, "units": [{)" + unit + "}]}",
       "comm_alarm_rounds: must be from 1"},
      {R"({"nut": {}, "units": [{)" + unit + "}]}", "nut: misses \"listen\""},
      {R"({"nut": {"listen": ["3493"]}, "units": [{)" + unit + "}]}",
       "nut.listen[0]: must be HOST:PORT"},
      {R"({"nut": {"listen": ["::1:3493"]}, "units": [{)" + unit + "}]}",
       "nut.listen[0]: must be HOST:PORT, or [IPV6 ADDRESS]:PORT"},
      {R"({"nut": {"listen": ["localhost:70000"]}, "units": [{)" + unit + "}]}",
       "nut.listen[0]: the port must be a number from 0 to 65535"},
      {R"({"nut": {"listen": ["a:1"], "users": {"u": {"password": "p", "upsmon": "boss"}}},)"
       R"( "units": [{)" +
           unit + "}]}",
       "nut.users.u.upsmon: must be \"primary\" or \"secondary\""},
      {R"({"nut": {"listen": ["a:1"], "max_clients": 4, "max_clients_per_address": 5}, "units": [{)" +
           unit + "}]}",
       "nut.max_clients_per_address: must not be more than nut.max_clients (4)"},
      {R"({"nut": {"listen": ["a:1"], "request_timeout_s": 0}, "units": [{)" + unit + "}]}",
       "nut.request_timeout_s: must be from 1 to 3600"},
      {R"({"nut": {"listen": ["a:1"], "users": {"u": {"upsmon": "primary"}}}, "units": [{)" + unit +
           "}]}",
       "nut.users.u: misses \"password\""},
      {R"({"nut": {"listen": ["a:1"]}, "units": [{"name": "hall a", "plugin": "p", "data_id": 1}]})",
       "units[0].name: must hold only ASCII letters, digits, -, _ and . while \"nut\" serves"},
      {R"({"nut": {"listen": ["a:1"]}, "units": [{"name": "ups#1", "plugin": "p", "data_id": 1}]})",
       "units[0].name: must hold only ASCII letters, digits, -, _ and . while \"nut\" serves the "
       "units (\"ups#1\" holds # at byte 3)"},
      {R"({"nut": {"listen": ["a:1"]}, "units": [{"name": "ups.1_a-B", "plugin": "p", "data_id": 1},)"
       R"( {"name": "上海-ups", "plugin": "p", "data_id": 2}]})",
       "units[1].name: must hold only ASCII letters, digits, -, _ and . while \"nut\" serves the "
       "units (\"上海-ups\" holds 上 at byte 0)"},
      {"{\"units\": [{" + unit + R"(, "model": ""}]})",
       "units[0].model: must hold 1 to 64 characters"},
      {"{\"units\": [{" + unit + R"(, "manufacturer": "Ryv\ntek"}]})",
       "units[0].manufacturer: must be valid UTF-8 without control characters"},
      {"{\"units\": [{" + unit + R"(, "manufacturer": 7}]})",
       "units[0].manufacturer: must be a text"},
      {"{\"units\": [{" + unit + R"(, "model": ")" + std::string(65, 'x') + "\"}]}",
       "units[0].model: must hold 1 to 64 characters"},
      {R"({"mqtt": {}, "units": [{)" + unit + "}]}", "mqtt: misses \"broker\""},
      {R"({"mqtt": {"broker": "tcp://b:1883"}, "units": [{)" + unit + "}]}",
       "mqtt.broker: must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
      {R"({"mqtt": {"broker": "mqtt://b:0"}, "units": [{)" + unit + "}]}",
       "mqtt.broker: the port must be a number from 1 to 65535"},
      {R"({"mqtt": {"broker": "mqtt://b", "topic_prefix": "site/#"}, "units": [{)" + unit + "}]}",
       "mqtt.topic_prefix: must be a topic without wildcards"},
      {R"({"mqtt": {"broker": "mqtt://b", "password_file": "pw"}, "units": [{)" + unit + "}]}",
       "mqtt.password_file: needs \"username\""},
      {R"({"mqtt": {"broker": "mqtt://b"}, "units": [{"name": "a/b", "plugin": "p", "data_id": 1}]})",
       "units[0].name: must not hold #, + or /"},
      {R"({"hooks": {"on_alarm": []}, "units": [{)" + unit + "}]}",
       "hooks.on_alarm: must be a non-empty list"},
      {R"({"hooks": {"on_alarm": ["/bin/x", 3]}, "units": [{)" + unit + "}]}",
       "hooks.on_alarm[1]: must be a text"},
  };
  for (const Case& c : cases) {
    try {
      parse_site_config(c.text, "site.json", "/srv");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("site.json: ", 0), 0U) << what;
      EXPECT_NE(what.find(c.message), std::string::npos) << c.text << "\n  gave: " << what;
    }
  }
}

// Comments, as ryvhost.json(5) has them: before a member's name or an
// object's closing brace, and nowhere else.
TEST(SiteConfig, CommentsStandBeforeAMembersNameOnly) {
  const std::string unit = R"({"name": "a", "plugin": "p.so", "data_id": 1})";
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"{\n  // the machine room\n  \"units\": [" + unit + "]\n}", true},
      {"{\"units\": [" + unit + "] /* one unit */ }", true},
      {"{\"units\": [{\"name\": \"a\", // first\n \"plugin\": \"p.so\", \"data_id\": 1}]}", true},
      {"// the site\n{\"units\": [" + unit + "]}", false},
      {"{\"units\": [ // the units\n" + unit + "]}", false},
      {"{\"units\": /* list */ [" + unit + "]}", false},
      {"{\"units\": [" + unit + "]}\n// end", false},
  };
  for (const Case& c : cases) {
    if (c.taken) {
      EXPECT_EQ(parse_site_config(c.text, "site.json", "/srv").units.size(), 1U) << c.text;
    } else {
      try {
        parse_site_config(c.text, "site.json", "/srv");
        ADD_FAILURE() << "accepted: " << c.text;
      } catch (const ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("not valid JSON"), std::string::npos) << e.what();
      }
    }
  }
}

// Each mistake is one line naming its member's path, as the program prints
// it after "ryvhost: ".
TEST(SiteConfig, AMistakeNamesItsPathAndTheNameMeant) {
  const auto with_unit = [](const std::string& settings, const std::string& top = "") {
    return "{" + top + R"("units": [{"name": "a", "plugin": "p.so", "data_id": 1},)" +
           R"( {"name": "b", "plugin": "p.so", "data_id": 2, "settings": )" + settings + "}]}";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      // Unknown members, at the top, nested, in the transport and its port.
      {with_unit("{}", R"("histroy": {}, )"),
       R"(site.json: "histroy": unknown member (did you mean "history"?))"},
      {with_unit("{}", R"("history": {"databse": "h.db"}, )"),
       R"(site.json: history."databse": unknown member (did you mean "database"?))"},
      {with_unit("{}", R"("colour": "red", )"), R"(site.json: "colour": unknown member)"},
      {with_unit(R"({"transport": {"answer_timout_ms": 100}})"),
       R"(site.json: units[1].settings.transport."answer_timout_ms": unknown member)"
       R"( (did you mean "answer_timeout_ms"?))"},
      {with_unit(R"({"transport": {"port": {"devce": "/dev/ttyS0"}}})"),
       R"(site.json: units[1].settings.transport.port."devce": unknown member)"
       R"( (did you mean "device"?))"},
      // An object's own unknown member comes before its port's faults.
      {with_unit(R"({"transport": {"port": {"baud": 1}, "retrys": 1}})"),
       R"(site.json: units[1].settings.transport."retrys": unknown member)"
       R"( (did you mean "retries"?))"},
      // Values of the wrong type or out of range.
      {with_unit(R"({"transport": {"port": {"baud": "9600"}}})"),
       R"(site.json: units[1].settings.transport.port.baud: must be a whole number, not "9600")"},
      {with_unit(R"({"transport": {"port": {"baud": 9601}}})"),
       "site.json: units[1].settings.transport.port.baud: 9601 is not one of 1200, 1800, 2400, "
       "4800, 9600, 19200, 38400, 57600, 115200"},
      {with_unit(R"({"transport": {"retries": 11}})"),
       "site.json: units[1].settings.transport.retries: 11 is outside 0..10"},
      {with_unit(R"({"transport": {"echo": ["off"]}})"),
       R"(site.json: units[1].settings.transport.echo: a list is not one of "auto", "off")"},
      {with_unit(R"({"transport": {"port": {"parity": "mark"}}})"),
       R"(site.json: units[1].settings.transport.port.parity: "mark" is not one of "none", "odd",)"
       R"( "even")"},
      {with_unit(R"({"transport": 5})"),
       "site.json: units[1].settings.transport: must be an object, not 5"},
      // JSON that does not parse: one line, with the place.
      {"{\n  \"units\": [\n    {\"name\": \"a\" \"plugin\": 1}]}",
       "site.json: line 3, column 18: not valid JSON: Missing ',' or '}' in object declaration"},
      {R"({"a\u0007": 1, "a\u0007": 2})",
       "site.json: line 1, column 16: not valid JSON: Duplicate key: 'a\\x07'"},
  };
  for (const Case& c : cases) {
    try {
      parse_site_config(c.text, "site.json", "/srv");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.what(), c.message) << c.text;
    }
  }
  // What the device reads from its settings is the device's to judge.
  EXPECT_NO_THROW(parse_site_config(with_unit(R"({"appSetting": {"b_mode": 9, "x": 1}})"),
                                    "site.json", "/srv"));
}

TEST(SiteConfig, AFileThatCannotBeReadSaysWhy) {
  const ryv::testing::ScratchDir dir("site-config");
  try {
    ryvhost::load_site_config(dir.path());
    ADD_FAILURE() << "a folder was read";
  } catch (const ConfigError& e) {
    EXPECT_EQ(e.what(), dir.path().string() + ": cannot be read: Is a directory");
  }
}

TEST(SiteConfig, TheNutServerAndTheAlarmHooks) {
  const auto site = parse_site_config(R"({
    "nut": {"listen": ["127.0.0.1:3493", "[::1]:0"], "max_clients": 4, "idle_timeout_s": 9,
            "users": {"mon": {"password": "pw", "upsmon": "primary"},
                      "sec": {"password": "pw2", "upsmon": "secondary"}}},
    "hooks": {"on_alarm": ["bin/notify", "--to", "ops"], "timeout_ms": 2500},
    "units": [{"name": "a", "plugin": "p.so", "data_id": 1}]})",
                                      "test", "/etc/ryv");
  ASSERT_TRUE(site.nut);
  EXPECT_EQ(site.nut->listen, (std::vector<std::string>{"127.0.0.1:3493", "[::1]:0"}));
  EXPECT_EQ(site.nut->max_clients, 4U);
  EXPECT_EQ(site.nut->idle_timeout.count(), 9);
  EXPECT_EQ(site.nut->max_clients_per_address, 4U) << "the default, held to max_clients";
  EXPECT_EQ(site.nut->request_timeout.count(), 10);
  EXPECT_TRUE(site.nut->users.at("mon").primary);
  EXPECT_FALSE(site.nut->users.at("sec").primary);
  EXPECT_TRUE(site.nut->required);
  EXPECT_EQ(site.hooks.on_alarm, (std::vector<std::string>{"/etc/ryv/bin/notify", "--to", "ops"}));
  EXPECT_EQ(site.hooks.timeout.count(), 2500);
  EXPECT_FALSE(parse_site_config(R"({"units": [{"name": "a", "plugin": "p.so", "data_id": 1}]})",
                                 "test", "/")
                   .nut);
}

// The HTTP side's limits and names: a share per address never above the
// whole, names kept in lower case, names with a port or odd characters
// refused.
TEST(SiteConfig, TheHttpServersLimitsAndHostNames) {
  const std::string unit = R"("units": [{"name": "a", "plugin": "p.so", "data_id": 1}])";
  const auto site = parse_site_config(
      R"({"http": {"listen": ["127.0.0.1:0"], "host_names": ["Ups.Example.", "x-1"]}, )" + unit +
          "}",
      "test", "/");
  EXPECT_EQ(site.http->max_connections_per_address, 16U);
  EXPECT_EQ(site.http->host_names, (std::vector<std::string>{"ups.example", "x-1"}));
  EXPECT_EQ(parse_site_config(R"({"http": {"listen": ["127.0.0.1:0"], "max_connections": 4,
                                           "max_connections_per_address": 9}, )" +
                                  unit + "}",
                              "test", "/")
                .http->max_connections_per_address,
            4U);
  for (const char* names :
       {R"(["ups.example:8080"])", R"([""])", R"(["."])", R"(["a b"])", R"("x")"}) {
    try {
      parse_site_config(std::string(R"({"http": {"listen": ["127.0.0.1:0"], "host_names": )") +
                            names + "}, " + unit + "}",
                        "test", "/");
      ADD_FAILURE() << "accepted: " << names;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("http.host_names"), std::string::npos) << e.what();
    }
  }
}

// A file with passwords is refused while others than its owner may read it.
TEST(SiteConfig, AFileWithPasswordsMustBeTheOwnersAlone) {
  ryv::testing::ScratchDir dir;
  const fs::path file = dir.path() / "site.json";
  std::ofstream(file) << R"({"nut": {"listen": ["127.0.0.1:0"],
                                     "users": {"mon": {"password": "pw", "upsmon": "primary"}}},
                             "units": [{"name": "a", "plugin": "p.so", "data_id": 1}]})";
  for (const auto mode : {fs::perms::owner_read | fs::perms::group_read,
                          fs::perms::owner_read | fs::perms::others_read}) {
    fs::permissions(file, mode);
    try {
      ryvhost::load_site_config(file);
      ADD_FAILURE() << "accepted a file others may read";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("others may read it"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("chmod 600"), std::string::npos) << e.what();
    }
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ryvhost::load_site_config(file).nut->users.size(), 1U);
}

// A broker's password file is read at start, and refused while others
// than its owner may read it.
TEST(SiteConfig, TheMqttPasswordFileMustBeTheOwnersAlone) {
  ryv::testing::ScratchDir dir;
  std::ofstream(dir.path() / "pw") << "s3cret\n";
  const std::string text =
      R"({"mqtt": {"broker": "mqtts://[::1]:8884", "username": "host", "password_file": "pw",
                   "home_assistant": true},
          "units": [{"name": "a", "plugin": "p.so", "data_id": 1}]})";
  fs::permissions(dir.path() / "pw", fs::perms::owner_read | fs::perms::others_read);
  try {
    parse_site_config(text, "site.json", dir.path());
    ADD_FAILURE() << "accepted a password file others may read";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("may be read by others (mode 0404)"), std::string::npos)
        << e.what();
  }
  fs::permissions(dir.path() / "pw", fs::perms::owner_read);
  const auto site = parse_site_config(text, "site.json", dir.path());
  ASSERT_TRUE(site.mqtt);
  EXPECT_EQ(site.mqtt->host, "::1");
  EXPECT_EQ(site.mqtt->port, 8884);
  EXPECT_TRUE(site.mqtt->tls);
  EXPECT_EQ(site.mqtt->password, "s3cret");
  EXPECT_TRUE(site.mqtt->home_assistant);
  EXPECT_EQ(site.mqtt->topic_prefix, "ryvhost");
}

// A name or text the host writes somewhere is refused at start when that
// place cannot take it, with the member, the text and the character: the
// journal and terminals no control character, JSON and metric labels
// nothing but UTF-8, MQTT topics no noncharacter, wildcard or zero byte and
// no more than 65535 bytes, NUT clients nothing but ASCII letters, digits,
// -, _ and .
// `name` and `prefix` are JSON string contents, escapes allowed.
struct RefusedText {
  const char* what;
  std::string name;
  std::string prefix;  // empty: no "mqtt"
  bool nut;
  std::string message;  // whole, after "site.json: "
  std::string extra_unit_members = "";
};

std::string site_text(const RefusedText& c) {
  std::string text = "{";
  if (!c.prefix.empty())
    text += R"("mqtt": {"broker": "mqtt://b", "topic_prefix": ")" + c.prefix + "\"}, ";
  if (c.nut) text += R"("nut": {"listen": ["127.0.0.1:3493"]}, )";
  return text + R"("units": [{"name": ")" + c.name + R"(", "plugin": "p.so", "data_id": 1)" +
         c.extra_unit_members + "}]}";
}

TEST(SiteConfig, ANameIsRefusedWhereverTheHostWouldWriteWhatItCannotTake) {
  const std::string rule = "must be valid UTF-8 without control characters or noncharacters";
  const std::string nut_rule =
      "must hold only ASCII letters, digits, -, _ and . while \"nut\" serves the units";
  const std::string or_nut_name = "; or give it a \"nut_name\"";
  const std::string long_prefix(70000, 'a');
  const std::string near_limit(65520, 'p');
  const std::string cut = "\xE2\x80\xA6";
  const RefusedText cases[] = {
      {"not UTF-8", "ups\xFF", "", false,
       "units[0].name: " + rule +
           " (\"ups\xEF\xBF\xBD\" holds 0xFF, a byte that is not valid "
           "UTF-8, at byte 3)"},
      {"a sequence cut short by the end", "\xE6\x9C\xBA\xE6\x88", "", false,
       "units[0].name: " + rule +
           " (\"\xE6\x9C\xBA\xEF\xBF\xBD\" holds 0xE6, a byte that is not valid UTF-8, at byte 3)"},
      {"a bell (C0)", "a\\u0007", "", false,
       "units[0].name: " + rule + " (\"a\\x07\" holds U+0007, a control character, at byte 1)"},
      {"a newline that would forge a log line", "a\\nryvhost: b", "", false,
       "units[0].name: " + rule +
           " (\"a\\nryvhost: b\" holds U+000A, a control character, at byte 1)"},
      {"an escape", "\\u001b[2J", "", false,
       "units[0].name: " + rule + " (\"\\x1b[2J\" holds U+001B, a control character, at byte 0)"},
      {"DEL", "a\\u007f", "", false,
       "units[0].name: " + rule + " (\"a\\x7f\" holds U+007F, a control character, at byte 1)"},
      {"NEL, a C1 control", "\xE6\x9C\xBA\\u0085", "", false,
       "units[0].name: " + rule +
           " (\"\xE6\x9C\xBA\\u0085\" holds U+0085, a control character, at byte 3)"},
      {"U+FFFF", "ups\\uffff", "", false,
       "units[0].name: " + rule + " (\"ups\xEF\xBF\xBF\" holds U+FFFF, a noncharacter, at byte 3)"},
      {"U+FDD0", "\\ufdd0ups", "", false,
       "units[0].name: " + rule + " (\"\xEF\xB7\x90ups\" holds U+FDD0, a noncharacter, at byte 0)"},
      {"a control in the device type", "a", "", false,
       "units[0].device_type: " + rule +
           " (\"nxr\\x1b\" holds U+001B, a control character, at "
           "byte 3)",
       R"(, "device_type": "nxr\u001b")"},
      {"a wildcard in a published name", "ups+1", "site", false,
       "units[0].name: must not hold #, + or / while \"mqtt\" publishes the units (\"ups+1\" "
       "holds + at byte 3)"},
      {"a level separator in a published name", "hall/a", "site", false,
       "units[0].name: must not hold #, + or / while \"mqtt\" publishes the units (\"hall/a\" "
       "holds / at byte 4)"},
      {"a wildcard in the prefix", "a", "site/#", false,
       "mqtt.topic_prefix: must be a topic without wildcards and without a trailing / "
       "(\"site/#\" holds # at byte 5)"},
      {"a zero byte in the prefix, which cut every topic short", "a", "site\\u0000lab", false,
       "mqtt.topic_prefix: " + rule +
           " (\"site\\x00lab\" holds U+0000, a control character, at byte 4)"},
      {"U+0085 in the prefix", "a", "site\\u0085", false,
       "mqtt.topic_prefix: " + rule +
           " (\"site\\u0085\" holds U+0085, a control character, at "
           "byte 4)"},
      {"a prefix of 70 KB", "a", long_prefix, false,
       "mqtt.topic_prefix: gives the topic \"" + std::string(47, 'a') + cut +
           "\", which is 70013 bytes long, more than the 65535 of an MQTT topic"},
      {"a name that takes a long prefix past the limit", "ups-1", near_limit, false,
       "units[0].name: gives the topic \"" + std::string(47, 'p') + cut +
           "\" under mqtt.topic_prefix, which is 65539 bytes long, more than the 65535 of an "
           "MQTT topic"},
      {"a blank while NUT serves the units", "hall a", "", true,
       "units[0].name: " + nut_rule + " (\"hall a\" holds a blank at byte 4)" + or_nut_name},
      {"@, which ends a UPS name for NUT's clients", "ups@hall", "", true,
       "units[0].name: " + nut_rule + " (\"ups@hall\" holds @ at byte 3)" + or_nut_name},
      {"a quote", "ups\\\"1", "", true,
       "units[0].name: " + nut_rule + " (\"ups\"1\" holds \" at byte 3)" + or_nut_name},
      {"a character NUT's clients drop from a listing", "ups#1", "", true,
       "units[0].name: " + nut_rule + " (\"ups#1\" holds # at byte 3)" + or_nut_name},
      {"a non-ASCII character, named whole", "机房-1", "", true,
       "units[0].name: " + nut_rule + " (\"机房-1\" holds 机 at byte 0)" + or_nut_name},
      {"a non-ASCII character after ASCII ones", "Salle-é", "", true,
       "units[0].name: " + nut_rule + " (\"Salle-é\" holds é at byte 6)" + or_nut_name},
  };
  for (const RefusedText& c : cases) {
    try {
      parse_site_config(site_text(c), "site.json", "/srv");
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "site.json: " + c.message) << c.what;
    }
  }
}

// A unit's NUT name: its nut_name, else its name; NUT-clean and one per unit.
TEST(SiteConfig, AUnitIsServedOverNutUnderItsNutNameElseItsName) {
  const auto site = [](const std::string& units) {
    return R"({"nut": {"listen": ["127.0.0.1:3493"]}, "units": [)" + units + "]}";
  };
  const std::string shanghai =
      R"({"name": "上海-ups", "nut_name": "shanghai-1", "plugin": "p.so", "data_id": 1})";
  const std::string hall = R"({"name": "hall", "plugin": "p.so", "data_id": 2})";
  const ryvhost::SiteConfig taken =
      parse_site_config(site(shanghai + ", " + hall), "site.json", "/srv");
  ASSERT_EQ(taken.units.size(), 2U);
  EXPECT_EQ(taken.units[0].name, "上海-ups");
  EXPECT_EQ(taken.units[0].nut_name, "shanghai-1");
  EXPECT_EQ(taken.units[0].name_for_nut(), "shanghai-1");
  EXPECT_EQ(taken.units[1].nut_name, "");
  EXPECT_EQ(taken.units[1].name_for_nut(), "hall");
  // Without "nut" the name may hold what NUT clients cannot take.
  EXPECT_EQ(parse_site_config(R"({"units": [{"name": "ups#2", "plugin": "p.so", "data_id": 1}]})",
                              "site.json", "/srv")
                .units[0]
                .name_for_nut(),
            "ups#2");

  struct Case {
    const char* what;
    std::string units;
    std::string message;  // whole, after "site.json: "
  };
  const Case cases[] = {
      {"a nut_name NUT clients cannot take",
       R"({"name": "a", "nut_name": "ups#2", "plugin": "p.so", "data_id": 1})",
       "units[0].nut_name: must hold only ASCII letters, digits, -, _ and . (\"ups#2\" holds # at "
       "byte 3)"},
      {"a non-ASCII nut_name",
       R"({"name": "a", "nut_name": "上海", "plugin": "p.so", "data_id": 1})",
       "units[0].nut_name: must hold only ASCII letters, digits, -, _ and . (\"上海\" holds 上 at "
       "byte 0)"},
      {"an empty nut_name", R"({"name": "a", "nut_name": "", "plugin": "p.so", "data_id": 1})",
       "units[0].nut_name: must hold 1 to 64 characters"},
      {"two units of one nut_name",
       shanghai + R"(, {"name": "b", "nut_name": "shanghai-1", "plugin": "p.so", "data_id": 2})",
       "units[1].nut_name: \"shanghai-1\" is the NUT name of two units"},
      {"a nut_name that is another unit's name",
       hall + R"(, {"name": "上海-ups", "nut_name": "hall",)"
              R"( "plugin": "p.so", "data_id": 1})",
       "units[1].nut_name: \"hall\" is the NUT name of two units"},
      {"a name that is another unit's nut_name",
       shanghai + R"(, {"name": "shanghai-1", "plugin": "p.so", "data_id": 2})",
       "units[1].name: \"shanghai-1\" is the NUT name of two units"},
      {"an unclean name beside a unit with a nut_name",
       shanghai + R"(, {"name": "ups#2", "plugin": "p.so", "data_id": 2})",
       "units[1].name: must hold only ASCII letters, digits, -, _ and . while \"nut\" serves the "
       "units (\"ups#2\" holds # at byte 3); or give it a \"nut_name\""},
  };
  for (const Case& c : cases) {
    try {
      parse_site_config(site(c.units), "site.json", "/srv");
      ADD_FAILURE() << "accepted: " << c.what;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()), "site.json: " + c.message) << c.what;
    }
  }
}

// The MQTT client's own texts: what the library refuses is refused at start.
TEST(SiteConfig, TheMqttClientsTextsMustBeUtf8WithoutControls) {
  const std::string unit = R"("units": [{"name": "a", "plugin": "p.so", "data_id": 1}])";
  struct Case {
    std::string mqtt;
    const char* message;
  };
  const Case cases[] = {
      {R"("client_id": "host\u0085")", "mqtt.client_id: must be valid UTF-8"},
      {std::string(R"("client_id": "host)") + "\xC0\xAF\"", "mqtt.client_id: must be valid UTF-8"},
      {R"("username": "op\u0000")", "mqtt.username: must be valid UTF-8"},
      {R"("broker": "mqtt://b\nryvhost: x")", "mqtt.broker: must be valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::string members = c.mqtt;
    if (c.mqtt.find("\"broker\"") == std::string::npos) members += R"(, "broker": "mqtt://b")";
    const std::string text = R"({"mqtt": {)" + members + "}, " + unit + "}";
    try {
      parse_site_config(text, "site.json", "/srv");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Non-ASCII names are names like any other, on every surface at once but
// NUT, whose clients cannot take them.
TEST(SiteConfig, NamesInChineseAndOtherScriptsAreTakenEverywhereButByNut) {
  for (const std::string name : {"二号UPS", "机房-1", "Salle é", "ups_ü", "電源\xF0\x9F\x94\x8B"}) {
    const RefusedText c{"", name, "站点/一号", false, ""};
    const auto site = parse_site_config(site_text(c), "site.json", "/srv");
    EXPECT_EQ(site.units[0].name, name);
    EXPECT_EQ(site.mqtt->topic_prefix, "站点/一号");
  }
}

// A unit name's limit counts characters, not the bytes of their UTF-8 form.
TEST(SiteConfig, ANamesLengthIsCountedInCharacters) {
  const auto repeat = [](const std::string& one, int n) {
    std::string text;
    for (int k = 0; k < n; ++k) text += one;
    return text;
  };
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {repeat("a", 64), true},  {repeat("a", 65), false},  {repeat("机", 22), true},
      {repeat("机", 64), true}, {repeat("机", 65), false}, {repeat("é", 64), true},
  };
  for (const Case& c : cases) {
    const std::string text =
        R"({"units": [{"name": ")" + c.name + R"(", "plugin": "p.so", "data_id": 1}]})";
    if (c.accepted) {
      EXPECT_EQ(parse_site_config(text, "site.json", "/srv").units[0].name, c.name);
    } else {
      EXPECT_THROW(parse_site_config(text, "site.json", "/srv"), ConfigError) << c.name;
    }
  }
}

// The whole sites of the README and the configuration guide are what users
// copy: they must stay valid.
TEST(SiteConfig, TheManualsSiteExamplesAreValid) {
  const struct {
    const char* path;
    const char* heading;  // the example is the first JSON block after it
  } examples[] = {{RYV_README_PATH, "## Site configuration"}, {RYV_CONFIGURATION_GUIDE_PATH, "# "}};
  for (const auto& example : examples) {
    SCOPED_TRACE(example.path);
    std::ifstream in(example.path);
    ASSERT_TRUE(in);
    std::stringstream text;
    text << in.rdbuf();
    const std::string page = text.str();
    const auto section = page.find(example.heading);
    ASSERT_NE(section, std::string::npos);
    const auto begin = page.find("```json\n", section);
    ASSERT_NE(begin, std::string::npos);
    const auto end = page.find("```", begin + 8);
    const auto site =
        parse_site_config(page.substr(begin + 8, end - begin - 8), example.path, "/srv");
    EXPECT_GE(site.units.size(), 2U);
  }
}

TEST(SiteConfig, TheEmbeddedDefaultIsOneSimulatedNxrUnitWithThePluginBesideIt) {
  const auto site = ryvhost::embedded_default_config("/opt/ryv/lib");
  ASSERT_EQ(site.units.size(), 1U);
  EXPECT_EQ(site.units[0].plugin, fs::path("/opt/ryv/lib/nxr.so"));
  EXPECT_EQ(site.units[0].device_type, "nxr");
  EXPECT_TRUE(site.units[0].simulator);
  EXPECT_EQ(site.database, fs::current_path() / "ryvhost.db");
  ASSERT_TRUE(site.nut);
  EXPECT_EQ(site.nut->listen, std::vector<std::string>{"127.0.0.1:3493"});
  EXPECT_FALSE(site.nut->required) << "a busy port must not stop the default";
}

}  // namespace
