// Bad inputs at the host program's boundary, one table: configuration
// files, settings documents, rule files, stored records of the wrong size
// and serial ports that are not serial lines. Each is refused or survived
// with a message on standard error that names what is wrong; the program
// never crashes; and the history it already held is all still there.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/history/history_store.h"
#include "testing/child_process.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryvhost::HistoryStore;

constexpr std::uint32_t kDataId = 5;
constexpr std::size_t kRecordSize = 1641;

// A unit of the configuration: `settings` and `more` members are inserted
// as they stand.
std::string unit(const std::string& settings = R"({"appSetting": {"b_mode": 2}})",
                 const std::string& more = "") {
  return std::string(R"({"name": "u", "plugin": ")") + NXR_MODULE_PATH +
         R"(", "data_id": 5, "poll_interval_ms": 10, "settings": )" + settings + more + "}";
}
std::string config(const std::string& units, const std::string& top = "") {
  return R"({"history": {"database": "h.db"}, )" + top + R"("units": [)" + units + "]}";
}
// Settings whose rounds fail at once: the port is a device that is not there.
std::string no_port(const std::string& app = R"({"b_mode": 2})") {
  return R"({"appSetting": )" + app +
         R"(, "transport": {"port": {"device": "/dev/ryv-no-such-tty"}}})";
}

// A unit on the built-in simulator with the plug-in at `plugin`: it
// completes its rounds once the plug-in loads.
std::string simulated_unit(const std::string& plugin) {
  return R"({"name": "u", "plugin": ")" + plugin +
         R"(", "data_id": 5, "poll_interval_ms": 10, "settings": {"appSetting": {"b_mode": 2}},
             "simulator": {"pace": false}})";
}

using Prepare = std::function<void(const fs::path& dir)>;

fs::perms mode(int bits) { return static_cast<fs::perms>(bits); }

// A copy of the plug-in at dir/`relative`, the file with `file_mode` and
// its own folder with `folder_mode`.
Prepare plugin_copy(const std::string& relative, fs::perms file_mode,
                    fs::perms folder_mode = mode(0755)) {
  return [=](const fs::path& dir) {
    const fs::path file = dir / relative;
    fs::create_directories(file.parent_path());
    fs::copy_file(NXR_MODULE_PATH, file, fs::copy_options::overwrite_existing);
    fs::permissions(file, file_mode);
    fs::permissions(file.parent_path(), folder_mode);
  };
}

// A link planted at dir/`name`, pointing at dir/victim, which holds
// `content`; the host must neither follow it nor touch the victim.
Prepare planted_link(const std::string& name, const std::string& content = "keep") {
  return [=](const fs::path& dir) {
    std::ofstream(dir / "victim") << content;
    fs::create_symlink(dir / "victim", dir / name);
  };
}

struct Case {
  const char* what;
  std::string config;                        // written to site.json
  std::map<std::string, std::string> files;  // relative path -> content ("/" : a folder)
  std::vector<std::string> args;             // after "run"; --config site.json by default
  int status;                                // the exit status expected
  // Each on standard error; one that starts "u: " is the device's own, a
  // line of unit u in the device log.
  std::vector<std::string> messages;
  int cached_size = -1;               // a last stored record of this size
  Prepare prepare;                    // more set-up in the case's folder
  std::function<void()> in_child;     // runs in the host's process before it starts
  std::optional<std::string> victim;  // what dir/victim must still hold
  std::function<void(ryv::testing::ChildProcess&)> meanwhile;  // while the host runs
};

class BadInput : public ::testing::Test {
 protected:
  // Three records in the history, as an earlier run left them a minute ago
  // (well inside the retention).
  void seed_history(int cached_size) {
    HistoryStore store(dir_ / "h.db", HistoryStore::Mode::read_write);
    store.register_unit(kDataId, "u", "nxr");
    const std::int64_t then = static_cast<std::int64_t>(std::time(nullptr)) - 60;
    for (int k = 0; k < 3; ++k) {
      seeded_.emplace_back(kRecordSize, static_cast<unsigned char>(0x30 + k));
      store.save_record(kDataId, then + k, seeded_.back().data(), kRecordSize);
    }
    if (cached_size >= 0) {
      // One byte more than stored, so that even an empty record has bytes.
      const std::vector<unsigned char> bytes(static_cast<std::size_t>(cached_size) + 1, 0x77);
      seeded_.emplace_back(bytes.begin(), bytes.end() - 1);
      store.save_record(kDataId, then + 3, bytes.data(), seeded_.back().size());
    }
    store.commit();
  }

  void run_case(const Case& c) {
    SCOPED_TRACE(c.what);
    const auto host = start_case(c);
    if (c.meanwhile) c.meanwhile(*host);
    const int status = host->wait(60s);
    check_case(c, *host, status);
  }

  // Sets up the case's folder and starts the host in it.
  std::unique_ptr<ryv::testing::ChildProcess> start_case(const Case& c) {
    seeded_.clear();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    seed_history(c.cached_size);
    std::ofstream(dir_ / "site.json") << c.config;
    for (const auto& [path, content] : c.files) {
      fs::create_directories((dir_ / path).parent_path());
      if (content == "/")
        fs::create_directories(dir_ / path);
      else
        std::ofstream(dir_ / path) << content;
    }
    if (c.prepare) c.prepare(dir_);
    std::vector<std::string> argv = {RYVHOST_PATH, "run",          "--lines",   "--rounds",
                                     "2",          "--device-log", "device.log"};
    const std::vector<std::string> args =
        c.args.empty() ? std::vector<std::string>{"--config", "site.json"} : c.args;
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<ryv::testing::ChildProcess>(argv, dir_, c.in_child);
  }

  // The status and messages are the case's, and what was stored is kept.
  void check_case(const Case& c, const ryv::testing::ChildProcess& host, int status) {
    EXPECT_EQ(status, c.status) << host.err();
    if (c.victim) {
      std::ifstream victim(dir_ / "victim");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), *c.victim)
          << "written through a link";
      for (const auto& entry : fs::directory_iterator(dir_))
        if (entry.is_symlink()) fs::remove(entry.path());  // for the history's check below
    }
    const std::string device_lines = device_log();
    for (const std::string& message : c.messages) {
      const bool of_device = message.rfind("u: ", 0) == 0;
      const std::string& where = of_device ? device_lines : host.err();
      EXPECT_NE(where.find(of_device ? " " + message : message), std::string::npos)
          << "wanted: " << message << "\n  got: " << where;
    }
    HistoryStore store(dir_ / "h.db", HistoryStore::Mode::read_only);
    const auto records = store.last_records(kDataId, 100);
    ASSERT_GE(records.size(), seeded_.size());
    for (std::size_t k = 0; k < seeded_.size(); ++k)
      EXPECT_EQ(records[k].bytes, seeded_[k]) << "stored record " << k + 1 << " was lost";
  }

  std::string device_log() const {
    std::ifstream in(dir_ / "device.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }

  // In the build tree, not in /tmp: a plug-in in a folder that anyone may
  // write is refused.
  const ryv::testing::ScratchDir scratch_{"ryvhost-bad", RYV_TEST_SCRATCH};
  const fs::path& dir_ = scratch_.path();
  std::vector<std::vector<unsigned char>> seeded_;
};

TEST_F(BadInput, IsNamedAndNothingStoredIsLost) {
  const std::string mode1 = no_port(R"({"b_mode": 1})");
  // A configuration of a unit on the built-in simulator with `simulator`.
  const auto simulated = [](const std::string& simulator) {
    return config(unit(R"({"appSetting": {"b_mode": 2}})", R"(, "simulator": )" + simulator));
  };
  const std::vector<Case> cases = {
      // Configuration files: the program does not start.
      {"not JSON",
       R"({"units": [)",
       {},
       {},
       2,
       {"site.json: line 1, column 12: not valid JSON: Syntax error: value, object or array "
        "expected.\n"}},
      {"nested past the JSON reader's limit",
       config(unit(std::string(1100, '[') + std::string(1100, ']'))),
       {},
       {},
       2,
       {"site.json: not valid JSON"}},
      {"a member of the wrong type",
       config(unit(), R"("comm_alarm_rounds": "3", )"),
       {},
       {},
       2,
       {"comm_alarm_rounds: must be a whole number"}},
      {"an unknown member",
       config(unit("{}", R"(, "pol_interval_ms": 5)")),
       {},
       {},
       2,
       {"site.json: units[0].\"pol_interval_ms\": unknown member (did you mean "
        "\"poll_interval_ms\"?)\n"}},
      {"two units of one name",
       config(unit() + ", " + unit()),
       {},
       {},
       2,
       {"units[1].name: \"u\" names two units"}},
      {"a number out of range",
       config(unit(), R"("comm_alarm_rounds": 0, )"),
       {},
       {},
       2,
       {"comm_alarm_rounds: must be from 1"}},
      {"a configuration that is not there",
       "",
       {},
       {"--config", "none.json"},
       2,
       {"--config", "none.json"}},
      {"a configuration that is a folder",
       "",
       {{"folder.json", "/"}},
       {"--config", "folder.json"},
       2,
       {"--config", "directory"}},
      {"a configuration larger than 4 MiB",
       "",
       {{"big.json", config(unit()) + std::string(4 << 20, ' ')}},
       {"--config", "big.json"},
       2,
       {"big.json: larger than 4 MiB, the most a configuration may hold"}},
      {"a configuration without an end",
       "",
       {},
       {"--config", "/dev/zero"},
       2,
       {"/dev/zero: larger than 4 MiB"}},
      {"a working directory that is not there",
       config(unit(), R"("working_directory": "gone", )"),
       {},
       {},
       2,
       {"working directory", "gone: No such file or directory"}},
      {"a history database in a folder that is not there",
       R"({"history": {"database": "gone/h.db"}, "units": [)" + unit() + "]}",
       {},
       {},
       2,
       {"history database", "gone/h.db"}},
      {"a history database that is not one",
       config(unit()),
       {{"junk.db", std::string(4096, 'x')}},
       {"--config", "site.json", "--db", "junk.db"},
       2,
       {"history database", "junk.db: file is not a database"}},
      {"a scenario file that is not there",
       config(unit(R"({"appSetting": {"b_mode": 2}})",
                   R"(, "simulator": {"scenario_file": "gone.json"})")),
       {},
       {},
       2,
       {"site.json: units[0].simulator.scenario_file: scenario ", "gone.json: cannot be read"}},
      // The built-in simulator's member is read as the rest of the
      // configuration: a misspelt member or a value of the wrong kind was
      // once ignored.
      {"a misspelt member of the simulator",
       simulated(R"({"fualt_rate": 0.1})"),
       {},
       {},
       2,
       {"site.json: units[0].simulator.\"fualt_rate\": unknown member (did you mean "
        "\"fault_rate\"?)"}},
      {"the simulator's speed as a text",
       simulated(R"({"baud": "19200"})"),
       {},
       {},
       2,
       {"site.json: units[0].simulator.baud: must be a whole number"}},
      {"a fault rate past 1",
       simulated(R"({"fault_rate": 2})"),
       {},
       {},
       2,
       {"site.json: units[0].simulator.fault_rate: must be from 0 to 1"}},
      {"a scenario and a scenario file, one of which would be ignored",
       simulated(R"({"scenario": "usual", "scenario_file": "s.json"})"),
       {{"s.json", R"({"steps": [{"hold_rounds": 1}]})"}},
       {},
       2,
       {"site.json: units[0].simulator: takes \"scenario\" or \"scenario_file\", not both"}},
      {"a step of the scenario in the configuration",
       simulated(R"({"scenario": {"steps": [{"hold_rounds": 1}, {"hold_rounds": 0}]}})"),
       {},
       {},
       2,
       {"site.json: units[0].simulator.scenario.steps[1].hold_rounds: must be from 1 to 1000000"}},
      {"a step of a scenario file",
       simulated(R"({"scenario_file": "s.json"})"),
       {{"s.json", R"({"steps": [{"hold_seconds": 0}]})"}},
       {},
       2,
       {"site.json: units[0].simulator.scenario_file: scenario steps[0].hold_seconds: must be a "
        "number above 0"}},
      // Files the host writes: a link planted in the place of one is refused.
      {"a trace file that is a link",
       config(unit()),
       {},
       {"--config", "site.json", "--trace", "trace.jsonl"},
       2,
       {"cannot write the trace ",
        "trace.jsonl: it is a symbolic link; refusing to write through it"},
       -1,
       planted_link("trace.jsonl"),
       {},
       "keep"},
      {"a device log that is a link",
       config(unit()),
       {},
       {},
       2,
       {"cannot write the device log ", "device.log: it is a symbolic link"},
       -1,
       planted_link("device.log"),
       {},
       "keep"},
      {"a history database that is a link",
       config(unit()),
       {},
       {"--config", "site.json", "--db", "link.db"},
       2,
       {"history database ", "link.db is a symbolic link; refusing to write through it"},
       -1,
       planted_link("link.db", ""),
       {},
       ""},
      {"a history database whose -wal is a link",
       config(unit()),
       {},
       {},
       2,
       {"history database ", "h.db-wal is a symbolic link"},
       -1,
       planted_link("h.db-wal"),
       {},
       "keep"},
      {"a history database whose -shm is a link",
       config(unit()),
       {},
       {},
       2,
       {"history database ", "h.db-shm is a symbolic link"},
       -1,
       planted_link("h.db-shm"),
       {},
       "keep"},
      // The unit fails; the program reports it and ends with status 1.
      {"a plug-in that is not there",
       R"({"history": {"database": "h.db"}, "units": [{"name": "u", "plugin": "gone.so", "data_id": 5}]})",
       {},
       {},
       1,
       {"u (data id 5): failed in loading the plug-in", "gone.so: No such file"}},
      // Settings documents.
      {"an operator mode without a text form",
       config(unit(no_port("{\"b_mode\": [3]}"))),
       {},
       {},
       1,
       {"u (data id 5): failed in InitSetting: ", "not convertible to string"}},
      {"a limit id without a text form",
       config(unit(
           R"({"appSetting": {"b_mode": 5}, "thresholdSetting": {"a": {"ID": [1], "SignalName": "in_va"}}})")),
       {},
       {},
       1,
       {"failed in InitSetting: ", "not convertible to string"}},
      // The transport's settings are the configuration's: the program does
      // not start.
      {"a transport setting out of range",
       config(unit(R"({"transport": {"retries": 11}})")),
       {},
       {},
       2,
       {"site.json: units[0].settings.transport.retries: 11 is outside 0..10\n"}},
      {"a transport port that is not an object",
       config(unit(R"({"transport": {"port": "/dev/ttyS0"}})")),
       {},
       {},
       2,
       {"site.json: units[0].settings.transport.port: must be an object, not \"/dev/ttyS0\"\n"}},
      {"a transport setting misspelt",
       config(unit(R"({"transport": {"answer_timout_ms": 100}})")),
       {},
       {},
       2,
       {"site.json: units[0].settings.transport.\"answer_timout_ms\": unknown member (did you "
        "mean \"answer_timeout_ms\"?)\n"}},
      {"a baud rate as a text",
       config(unit(R"({"transport": {"port": {"baud": "9600"}}})")),
       {},
       {},
       2,
       {"site.json: units[0].settings.transport.port.baud: must be a whole number, not "
        "\"9600\"\n"}},
      // Rule files.
      {"a rule file line without '='",
       config(unit(mode1)),
       {{"ini/nxr.ini", "[AI]\nin_va\n"}},
       {},
       1,
       {"failed in InitSetting: ./ini/nxr.ini(2): '=' character not found in line"}},
      {"a rule file without the section its mode reads",
       config(unit(mode1)),
       {{"ini/nxr.ini", "[AI]\nin_va=2A2430401,Input voltage\n"}},
       {},
       1,
       {"failed in InitSetting: No such node (ALARM)"}},
      {"a rule file that is a folder",
       config(unit(mode1)),
       {{"ini/nxr.ini", "/"}},
       {},
       1,
       {"failed in InitSetting: ./ini/nxr.ini"}},
      // Serial ports: every round fails, the link alarm says so, and a run
      // of rounds none of which completed did not do its work.
      {"a serial port that is not there",
       config(unit(no_port())),
       {},
       {},
       1,
       {"u: port /dev/ryv-no-such-tty: open: No such file or directory", "link down",
        "u (data id 5): completed none of its 2 rounds"}},
      {"a serial port that is not a terminal",
       config(unit(R"({"transport": {"port": {"device": "/dev/null"}}})")),
       {},
       {},
       1,
       {"u: port /dev/null: not a terminal", "link down", "completed none of its 2 rounds"}},
  };
  for (const Case& c : cases) run_case(c);
}

// A plug-in runs with the host's rights: one that someone else could have
// changed, through its file or any folder on its real path, is refused with
// the reason, and one in the user's own tree loads.
TEST_F(BadInput, APlugInThatOthersCouldChangeIsRefused) {
  const auto site = [](const std::string& plugin) { return config(simulated_unit(plugin)); };
  const std::string refused = "failed in loading the plug-in: plug-in ";
  const std::vector<Case> cases = {
      {"a plug-in in folders of the user's own",
       site("p/nxr.so"),
       {},
       {},
       0,
       {"running 1 unit"},
       -1,
       plugin_copy("p/nxr.so", mode(0755))},
      {"a plug-in its group may write",
       site("p/nxr.so"),
       {},
       {},
       1,
       {refused, "/p/nxr.so: its group may write it (mode 0775); refusing to load it"},
       -1,
       plugin_copy("p/nxr.so", mode(0775))},
      {"a plug-in anyone may write",
       site("p/nxr.so"),
       {},
       {},
       1,
       {refused, "/p/nxr.so: anyone may write it (mode 0757)"},
       -1,
       plugin_copy("p/nxr.so", mode(0757))},
      {"a plug-in in a folder anyone may write",
       site("p/nxr.so"),
       {},
       {},
       1,
       {refused, "/p/nxr.so: anyone may write its folder ", "/p (mode 0777)"},
       -1,
       plugin_copy("p/nxr.so", mode(0755), mode(0777))},
      // There only the owner of an entry may rename or remove it.
      {"a plug-in of the user's own in a sticky folder anyone may write, as /tmp is",
       site("p/nxr.so"),
       {},
       {},
       0,
       {"running 1 unit"},
       -1,
       plugin_copy("p/nxr.so", mode(0755), mode(01777))},
      {"a plug-in in a folder its group may write",
       site("p/nxr.so"),
       {},
       {},
       1,
       {refused, "/p/nxr.so: its group may write its folder ", "/p (mode 0775)"},
       -1,
       plugin_copy("p/nxr.so", mode(0755), mode(0775))},
      {"a plug-in below a folder its group may write, further up",
       site("a/b/nxr.so"),
       {},
       {},
       1,
       {refused, "/a/b/nxr.so: its group may write its folder ", "/a (mode 0775)"},
       -1,
       [](const fs::path& dir) {
         plugin_copy("a/b/nxr.so", mode(0755))(dir);
         fs::permissions(dir / "a", mode(0775));
       }},
      {"a link in a safe folder to a plug-in in a folder anyone may write",
       site("safe/nxr.so"),
       {},
       {},
       1,
       {refused, "/safe/nxr.so: anyone may write its folder ", "/open (mode 0777)"},
       -1,
       [](const fs::path& dir) {
         plugin_copy("open/nxr.so", mode(0755), mode(0777))(dir);
         fs::create_directories(dir / "safe");
         fs::create_symlink(dir / "open" / "nxr.so", dir / "safe" / "nxr.so");
       }},
      {"a library without get_providers",
       site(RYV_LIBRARY_PATH),
       {},
       {},
       1,
       {refused, "no get_providers: ", "undefined symbol: get_providers"}},
  };
  for (const Case& c : cases) run_case(c);
}

// Only root can give a file away, so this needs root (as CI runs).
TEST_F(BadInput, APlugInOwnedBySomeoneElseIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  constexpr uid_t kNobody = 65534;
  const auto owned_by_nobody = [](const std::string& what) {
    return [what](const fs::path& dir) {
      plugin_copy("p/nxr.so", mode(0755))(dir);
      ASSERT_EQ(::chown((dir / what).c_str(), kNobody, kNobody), 0);
    };
  };
  const std::string site = config(simulated_unit("p/nxr.so"));
  const std::string not_ours =
      " is owned by uid 65534, neither root nor the user running the host (uid 0)";
  const std::vector<Case> cases = {
      {"a plug-in owned by another user",
       site,
       {},
       {},
       1,
       {"/p/nxr.so: it" + not_ours},
       -1,
       owned_by_nobody("p/nxr.so")},
      {"a plug-in in a folder owned by another user",
       site,
       {},
       {},
       1,
       {"/p/nxr.so: its folder ", "/p" + not_ours},
       -1,
       owned_by_nobody("p")},
      {"another user's plug-in in a sticky folder anyone may write",
       site,
       {},
       {},
       1,
       {"/p/nxr.so: it" + not_ours},
       -1,
       [](const fs::path& dir) {
         plugin_copy("p/nxr.so", mode(0755), mode(01777))(dir);
         ASSERT_EQ(::chown((dir / "p" / "nxr.so").c_str(), kNobody, kNobody), 0);
       }},
  };
  for (const Case& c : cases) run_case(c);
}

// A device call that never returns (here InitSetting opening a rule file
// that is a FIFO no one writes) is reported with the unit and the
// operation, and a stop signal still ends the host, with its history.
TEST_F(BadInput, ADeviceCallThatBlocksIsReportedAndAStopSignalStillEndsTheHost) {
  const std::string site =
      config(unit(no_port(R"({"b_mode": 1})")), R"("stuck_call_seconds": 1, )");
  const Prepare fifo = [](const fs::path& dir) {
    fs::create_directories(dir / "ini");
    ASSERT_EQ(::mkfifo((dir / "ini" / "nxr.ini").c_str(), 0600), 0);
  };
  for (const int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    run_case({"a rule file that is a FIFO",
              site,
              {},
              {},
              1,
              {"u (data id 5): InitSetting has not returned after 1 s; SIGTERM or SIGINT ends the "
               "host now",
               "u (data id 5): InitSetting had not returned; stopped by " + name},
              -1,
              fifo,
              {},
              {},
              [signal](ryv::testing::ChildProcess& host) {
                ASSERT_TRUE(host.wait_for_error("InitSetting has not returned", 30s)) << host.err();
                host.send(signal);
              }});
  }
}

// With too few file descriptors left for its port, a unit completes no
// round, and the run says so in its status. The host holds a number of
// descriptors before it opens the ports that depends on the build, so the
// limit is raised until it leaves one port for the first unit and none for
// the second.
TEST_F(BadInput, AUnitWhosePortFindsNoFileDescriptorEndsTheRunWithStatus1) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own (a pipe to probe memory) "
                  "and reports false faults without them";
#endif
  const auto simulated = [](const char* name, int data_id) {
    return std::string(R"({"name": ")") + name + R"(", "plugin": ")" + NXR_MODULE_PATH +
           R"(", "data_id": )" + std::to_string(data_id) +
           R"(, "poll_interval_ms": 10, "settings": {"appSetting": {"b_mode": 2}},
               "simulator": {"pace": false}})";
  };
  const std::string site = config(simulated("a", 5) + ", " + simulated("b", 6));
  bool reached = false;
  for (rlim_t n = 8; n < 64 && !reached && !HasFailure(); ++n) {
    const Case c{"too few file descriptors for the second port",
                 site,
                 {},
                 {},
                 1,
                 {"b (data id 6): completed none of its 2 rounds"},
                 -1,
                 {},
                 [n] {
                   const rlimit limit{n, n};
                   ::setrlimit(RLIMIT_NOFILE, &limit);
                 }};
    SCOPED_TRACE(c.what);
    const auto host = start_case(c);
    const int status = host->wait(60s);
    if (device_log().find(" b: port ") == std::string::npos ||
        device_log().find(": open: Too many open files") == std::string::npos)
      continue;
    reached = true;
    check_case(c, *host, status);
    EXPECT_EQ(host->err().find("a (data id 5): completed none"), std::string::npos) << host->err();
  }
  EXPECT_TRUE(reached) << "no limit left the second port without a descriptor";
}

// A configuration whose parse needs more memory than the process may have:
// the allocation failure is a message and status 2, not an abort.
TEST_F(BadInput, RunningOutOfMemoryAtStartIsReported) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit this sets";
#endif
  std::string big = "[0";
  for (int k = 0; k < 1300000; ++k) big += ",0";
  run_case({"a configuration too large for the memory the host may have",
            config(unit(R"({"big": )" + big + "]}")),
            {},
            {},
            2,
            {"ryvhost: out of memory"},
            -1,
            {},
            [] {
              const rlimit limit{100 << 20, 100 << 20};
              ::setrlimit(RLIMIT_AS, &limit);
            }});
}

// A stored record of any size but the record's is not restored: the host
// says so and goes on; the record stays stored.
TEST_F(BadInput, AStoredRecordOfTheWrongSizeIsNotRestored) {
  for (const int size : {0, 1, 4, 1640, 1642, 2 * 1641}) {
    run_case({"a stored record of the wrong size",
              config(unit(no_port())),
              {},
              {},
              1,
              {"did not take its stored record of " + std::to_string(size) + " bytes"},
              size});
  }
}

}  // namespace
