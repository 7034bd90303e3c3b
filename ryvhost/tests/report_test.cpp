// `ryvhost history` and the command line around it, the real program on a
// history database these tests fill: time bounds, formats, the table's
// width, following a host that writes, and mistyped commands.
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ryvhost/history/history_store.h"
#include "ryvhost/model/decoded_record.h"
#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using ryv::testing::json_of;

struct Result {
  int status;
  std::string out, err;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An NXR record of round `stamp`, every signal `value`, the status items
// `set` (indexes into the catalog's) set.
std::vector<unsigned char> nxr_record(std::int64_t stamp, float value,
                                      const std::vector<std::size_t>& set = {}) {
  const ryvhost::RecordCatalog& c = *ryvhost::catalog_for("nxr");
  std::vector<unsigned char> r(c.record_size, 0);
  r[0] = 1;  // the data id
  for (const auto& s : c.signals) std::memcpy(r.data() + s.offset, &value, sizeof value);
  for (std::size_t i : set) r[c.status[i].offset] = c.status[i].code;
  for (std::size_t k = 0; k < 7; ++k)
    r[c.stamp_offset + k] = static_cast<unsigned char>(static_cast<std::uint64_t>(stamp) >> 8 * k);
  return r;
}

class History : public ::testing::Test {
 protected:
  // Records of rounds 1000 to 1005, value 220.5, NXR_2 set in 1003.
  void SetUp() override {
    ryvhost::HistoryStore store(db, ryvhost::HistoryStore::Mode::read_write);
    store.register_unit(1, "ups-1", "nxr");
    for (std::int64_t t = 1000; t <= 1005; ++t) {
      const auto r = nxr_record(
          t, 220.5F, t == 1003 ? std::vector<std::size_t>{1} : std::vector<std::size_t>{});
      store.save_record(1, t, r.data(), r.size());
    }
    store.commit();
  }

  Result history(std::vector<std::string> args) const {
    std::vector<std::string> argv = {RYVHOST_PATH, "history", "--db", db.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess p(argv, dir);
    const int status = p.wait(30s);
    return {status, p.out(), p.err()};
  }
  // The round stamps of the JSON records.
  std::vector<std::int64_t> stamps(std::vector<std::string> args) const {
    args.insert(args.end(), {"--format", "json"});
    const Result r = history(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::int64_t> found;
    for (const Json::Value& row : json_of(r.out)) found.push_back(row["round_stamp"].asInt64());
    return found;
  }

  const ryv::testing::ScratchDir scratch{"ryvhost-report"};
  const fs::path& dir = scratch.path();
  const fs::path db = dir / "history.db";
};

TEST_F(History, SinceAndUntilIncludeTheirOwnSecondInEitherForm) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::int64_t> stamps;
  } rows[] = {
      {{"--since", "1002"}, {1002, 1003, 1004, 1005}},
      {{"--until", "1002"}, {1000, 1001, 1002}},
      {{"--since", "1970-01-01T08:16:41+08:00", "--until", "1970-01-01T00:16:43Z"},
       {1001, 1002, 1003}},
      {{"--since", "1003", "--until", "1003"}, {1003}},
      {{"--since", "1006"}, {}},
      {{"--since", "1001", "-n", "2"}, {1004, 1005}},  // the newest of the range
  };
  for (const auto& row : rows) EXPECT_EQ(stamps(row.args), row.stamps) << row.args[1];
}

TEST_F(History, ABadTimeIsAUsageErrorNamingIt) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } rows[] = {
      {{"--since", "yesterday"}, "--since: \"yesterday\" is not a time"},
      {{"--until", "2025-03-01T14:05:09"}, "--until: \"2025-03-01T14:05:09\" is not a time"},
      {{"--since", "2025-13-01T00:00:00Z"}, "\"2025-13-01T00:00:00Z\" is not a time"},
      {{"--since", "1004", "--until", "1002"}, "is after --until"},
      {{"--follow", "--until", "1002"}, "excludes --follow"},
  };
  for (const auto& row : rows) {
    const Result r = history(row.args);
    EXPECT_EQ(r.status, 2) << row.args[1];
    EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(History, JsonAndCsvGiveRfc3339TimesAndJsonTheBytesOnlyWhenAsked) {
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)");
  for (const bool raw : {false, true}) {
    std::vector<std::string> args = {"-n", "1", "--format", "json"};
    if (raw) args.push_back("--raw");
    const Result r = history(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json::Value row = json_of(r.out)[0];
    EXPECT_TRUE(std::regex_match(row["round_time"].asString(), rfc3339)) << row;
    EXPECT_TRUE(std::regex_match(row["stored_round_time"].asString(), rfc3339)) << row;
    EXPECT_EQ(row["round_stamp"].asInt64(), 1005);
    EXPECT_EQ(row["signals"]["in_va"].asFloat(), 220.5F);
    EXPECT_EQ(row.isMember("bytes"), raw) << row;
    if (raw) {
      EXPECT_EQ(row["bytes"].asString().size(), 2U * 1641U);
    }
  }
  const Result plain = history({"-n", "1", "--format", "csv"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto lines = lines_of(plain.out);
  ASSERT_EQ(lines.size(), 2U);
  const std::string time = lines[1].substr(lines[1].find(",1,") + 3, 25);
  EXPECT_TRUE(std::regex_match(time, rfc3339)) << lines[1];
}

TEST_F(History, TheTableFitsOneHundredColumnsOrSaysWhatItLeftOut) {
  const ryvhost::RecordCatalog& c = *ryvhost::catalog_for("nxr");
  std::vector<std::size_t> every_item;
  for (std::size_t i = 0; i < c.status.size(); ++i) every_item.push_back(i);
  const struct {
    const char* what;
    float value;
    std::vector<std::size_t> set;
    const char* note;  // nullptr: every column shown, no note
  } rows[] = {
      {"plain readings", 220.5F, {}, nullptr},
      {"two status items", 53.8F, {1, 5}, "left out: dc_v2;"},
      {"every status item", 220.5F, every_item, "+N: N status keys more"},
      {"huge values", -3.4e38F, {}, "left out: out_ic..dc_v2;"},
  };
  for (const auto& row : rows) {
    const fs::path file = dir / (std::string(row.what) + ".db");
    {
      ryvhost::HistoryStore store(file, ryvhost::HistoryStore::Mode::read_write);
      store.register_unit(1, "ups-1", "nxr");
      const auto r = nxr_record(2000, row.value, row.set);
      store.save_record(1, 2000, r.data(), r.size());
      store.commit();
    }
    ChildProcess p({RYVHOST_PATH, "history", "--db", file.string()}, dir);
    ASSERT_EQ(p.wait(30s), 0) << p.err();
    const auto lines = lines_of(p.out());
    for (const std::string& line : lines) EXPECT_LE(line.size(), 100U) << row.what << ": " << line;
    const bool noted = !lines.empty() && lines.back().find("--format csv") != std::string::npos;
    EXPECT_EQ(noted, row.note != nullptr) << row.what << ":\n" << p.out();
    if (row.note != nullptr) {
      EXPECT_NE(lines.back().find(row.note), std::string::npos) << p.out();
    } else {
      EXPECT_NE(p.out().find(" dc_v2 "), std::string::npos) << p.out();
    }
    if (row.set.size() == 2) {
      EXPECT_NE(p.out().find(" NXR_2 NXR_6\n"), std::string::npos) << p.out();
    }
  }
}

// Followers in every format on a database that a running host writes to:
// the last record first, then each round as it is stored, until SIGTERM.
TEST_F(History, FollowPrintsRoundsAsAHostStoresThemUntilStopped) {
  // One unit on the built-in simulator, and no NUT or HTTP port.
  const fs::path live = dir / "live.db", config = dir / "site.json";
  std::ofstream(config) << R"({"history": {"database": ")" << live.string()
                        << R"("}, "units": [{"name": "ups-1", "plugin": ")" << NXR_MODULE_PATH
                        << R"(", "data_id": 1, "poll_interval_ms": 200,
      "settings": {"appSetting": {"b_mode": 2}}, "simulator": {"pace": false}}]})";
  ChildProcess first({RYVHOST_PATH, "run", "--config", config.string(), "--rounds", "1", "--lines"},
                     dir);
  ASSERT_EQ(first.wait(30s), 0) << first.err();

  struct Follower {
    const char* format;
    const char* record_mark;  // in each record's line, in no other
    std::unique_ptr<ChildProcess> p;
    std::size_t records = 0;  // lines of records read so far
    bool next(std::chrono::milliseconds limit) {
      const bool came = p->wait_for_line(record_mark, limit);
      records += came ? 1 : 0;
      return came;
    }
  } followers[] = {{"table", "  20"}, {"csv", "ups-1,1,"}, {"json", "{"}};
  for (Follower& f : followers)
    f.p = std::make_unique<ChildProcess>(
        std::vector<std::string>{RYVHOST_PATH, "history", "--db", live.string(), "-n", "1",
                                 "--follow", "--format", f.format},
        dir);
  for (Follower& f : followers) ASSERT_TRUE(f.next(10s)) << f.format << f.p->err();

  ChildProcess host({RYVHOST_PATH, "run", "--config", config.string(), "--lines"}, dir);
  for (Follower& f : followers) {
    // Two more rounds come while the host runs.
    EXPECT_TRUE(f.next(20s)) << f.format << f.p->err();
    EXPECT_TRUE(f.next(20s)) << f.format << f.p->err();
  }
  host.send(SIGTERM);
  EXPECT_EQ(host.wait(20s), 0) << host.err();

  ChildProcess all(
      {RYVHOST_PATH, "history", "--db", live.string(), "-n", "1000", "--format", "csv"}, dir);
  ASSERT_EQ(all.wait(30s), 0);
  const auto stored = lines_of(all.out());  // the header, then every round
  ASSERT_GE(stored.size(), 4U);
  for (Follower& f : followers) {
    while (f.records < stored.size() - 1 && f.next(10s)) {
    }
    f.p->send(SIGTERM);
    EXPECT_EQ(f.p->wait(10s), 0) << f.format << f.p->err();
    // Every round once, and nothing after.
    EXPECT_EQ(f.records, stored.size() - 1) << f.format << ":\n" << f.p->out();
  }
  // The CSV header once, and the same rows as a listing after the fact.
  EXPECT_EQ(lines_of(followers[1].p->out()), stored);
  for (const std::string& line : lines_of(followers[2].p->out()))
    EXPECT_EQ(json_of(line)["unit"], "ups-1") << line;
}

TEST(Ryvhost, AMistypedCommandIsNamedWithTheCommandsAndTheNearestOne) {
  const struct {
    const char* typed;
    const char* hint;  // nullptr: nothing near enough
  } rows[] = {
      {"histroy", "did you mean history?"},
      {"alarm", "did you mean alarms?"},
      {"rnu", "did you mean run?"},
      {"frobnicate", nullptr},
  };
  for (const auto& row : rows) {
    ChildProcess p({RYVHOST_PATH, row.typed, "-n", "3"});
    EXPECT_EQ(p.wait(30s), 2) << row.typed;
    EXPECT_EQ(p.out(), "");
    EXPECT_NE(p.err().find(std::string("unknown command \"") + row.typed +
                           "\" (commands: run, history, alarms)"),
              std::string::npos)
        << p.err();
    EXPECT_EQ(p.err().find("did you mean") != std::string::npos, row.hint != nullptr) << p.err();
    if (row.hint != nullptr) {
      EXPECT_NE(p.err().find(row.hint), std::string::npos) << p.err();
    }
  }
}

}  // namespace
