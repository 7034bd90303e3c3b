// A history file a schema-2 host wrote (testdata/schema2.db.zst) reads back
// whole through the store: opened read-only as it is, and after a
// read-write open, which converts an older schema, exactly the same; a
// second read-write open changes nothing more. The expected content is
// made again from the series and script the file was written from
// (testdata/schema2_fixture.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/history/history_store.h"
#include "ryvhost/history/testdata/schema2_fixture.h"
#include "testing/scratch_dir.h"

namespace {

using ryvhost::HistoryStore;
using ryvhost::SliceStart;
using ryvhost::StoredAlarmEvent;
using ryvhost::StoredRecord;
namespace fixture = ryvhost::schema2_fixture;
namespace fs = std::filesystem;

constexpr int kAll = 100000;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file's pages, without the two counters in its header that SQLite
// moves at every write transaction, even one that leaves every page as
// it was (the file change counter and the version-valid-for number).
std::string pages_of(const fs::path& db) {
  std::string file = read_file(db);
  for (const std::size_t counter : {24u, 92u})
    if (file.size() >= counter + 4) file.replace(counter, 4, 4, '\0');
  return file;
}

// The fixture, unpacked to `dir`/history.db. Throws std::runtime_error.
fs::path unpack_fixture(const fs::path& dir) {
  const std::string packed = read_file(RYV_SCHEMA2_FIXTURE_PATH);
  const unsigned long long size = ZSTD_getFrameContentSize(packed.data(), packed.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    throw std::runtime_error(std::string("not a zstd frame of known size: ") +
                             RYV_SCHEMA2_FIXTURE_PATH);
  std::string raw(size, '\0');
  const std::size_t made = ZSTD_decompress(raw.data(), raw.size(), packed.data(), packed.size());
  if (ZSTD_isError(made) || made != size)
    throw std::runtime_error(std::string("cannot unpack ") + RYV_SCHEMA2_FIXTURE_PATH + ": " +
                             ZSTD_getErrorName(made));
  const fs::path db = dir / "history.db";
  std::ofstream(db, std::ios::binary) << raw;
  return db;
}

// One stored record as the fixture wrote it: its id is its place in the
// order of writing, from 1.
struct Written {
  std::int64_t id;
  const fixture::Round* round;
};

struct Expected {
  std::vector<fixture::Round> rounds = fixture::rounds();
  std::vector<Written> records;  // every unit's, in order of writing
  std::map<std::uint32_t, std::vector<Written>> of_unit;
  std::vector<StoredAlarmEvent> events;  // in order of writing
  std::int64_t outbox_mark = 0;

  Expected() {
    std::map<std::uint32_t, std::string> names;
    for (const auto& unit : fixture::kUnits) names[unit.data_id] = unit.name;
    for (const auto& round : rounds) {
      const Written w{static_cast<std::int64_t>(records.size()) + 1, &round};
      records.push_back(w);
      of_unit[round.data_id].push_back(w);
      for (const auto& event : round.alarms)
        events.push_back({static_cast<std::int64_t>(events.size()) + 1, round.data_id,
                          names[round.data_id], event, "nxr"});
      if (round.outbox_mark) outbox_mark = *round.outbox_mark;
    }
  }

  // What records_between() gives, by its contract: the unit's rounds in the
  // range, oldest first by round time (rounds of one second in the order
  // written), the first of each slice when thinned, the newest n.
  std::vector<Written> between(std::uint32_t data_id, std::int64_t since, std::int64_t until,
                               std::int64_t every, int n, SliceStart start) const {
    std::vector<Written> in_range;
    for (const Written& w : of_unit.at(data_id))
      if (w.round->round_time >= since && w.round->round_time <= until) in_range.push_back(w);
    std::stable_sort(in_range.begin(), in_range.end(), [](const Written& a, const Written& b) {
      return a.round->round_time < b.round->round_time;
    });
    std::vector<Written> out;
    if (every > 1 || start == SliceStart::since) {
      const auto slice = [&](std::int64_t t) {
        return start == SliceStart::since ? (t - since) / every : t / every;
      };
      for (const Written& w : in_range)
        if (out.empty() || slice(out.back().round->round_time) != slice(w.round->round_time))
          out.push_back(w);
    } else {
      out = in_range;
    }
    if (out.size() > static_cast<std::size_t>(n)) out.erase(out.begin(), out.end() - n);
    return out;
  }
};

const Expected& expected() {
  static const Expected e;
  return e;
}

void expect_records(const std::vector<StoredRecord>& got, const std::vector<Written>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const fixture::Round& round = *want[k].round;
    EXPECT_EQ(got[k].id, want[k].id) << what << ", record " << k;
    EXPECT_EQ(got[k].data_id, round.data_id) << what << ", record " << k;
    EXPECT_EQ(got[k].round_time, round.round_time) << what << ", record " << k;
    EXPECT_TRUE(got[k].bytes == round.bytes)
        << what << ", record " << k << " (round " << round.index << " of unit " << round.data_id
        << "): its bytes differ";
  }
}

void expect_events(const std::vector<StoredAlarmEvent>& got,
                   const std::vector<StoredAlarmEvent>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k) {
    const auto& g = got[k];
    const auto& w = want[k];
    const std::string at = what + ", event " + std::to_string(k);
    EXPECT_EQ(g.id, w.id) << at;
    EXPECT_EQ(g.data_id, w.data_id) << at;
    EXPECT_EQ(g.unit, w.unit) << at;
    EXPECT_EQ(g.device_type, w.device_type) << at;
    EXPECT_EQ(g.event.kind, w.event.kind) << at;
    EXPECT_EQ(g.event.time, w.event.time) << at;
    EXPECT_EQ(g.event.signal_key, w.event.signal_key) << at;
    EXPECT_EQ(g.event.alarm_id, w.event.alarm_id) << at;
    EXPECT_EQ(g.event.instance, w.event.instance) << at;
    EXPECT_EQ(g.event.level, w.event.level) << at;
    EXPECT_EQ(g.event.first_text, w.event.first_text) << at;
    EXPECT_EQ(g.event.second_text, w.event.second_text) << at;
  }
}

// The second the clock stepped back from, and the one it stepped to.
constexpr std::int64_t kStepFrom =
    fixture::kFirstTime + fixture::kRoundsBeforeClockStep * fixture::kUnit1Every;
constexpr std::int64_t kStepTo = kStepFrom - fixture::kClockStepBack;

struct RangeCase {
  const char* name;
  std::uint32_t data_id;
  std::int64_t since, until, every;
  int n;
  SliceStart start = SliceStart::multiples;
};
const RangeCase kRanges[] = {
    {"across the clock step", 1, kStepTo - 200, kStepFrom + 200, 1, kAll},
    {"the repeated stretch only", 1, kStepTo, kStepFrom - 1, 1, kAll},
    {"across the clock step, newest 25", 1, kStepTo - 200, kStepFrom + 200, 1, 25},
    {"across the clock step, by 30 s", 1, kStepTo - 200, kStepFrom + 200, 30, kAll},
    {"across the clock step, by 7 s from since", 1, kStepTo - 203, kStepFrom + 200, 7, kAll,
     SliceStart::since},
    {"ups-1 whole, by 60 s, newest 20", 1, fixture::kFirstTime, fixture::kFirstTime + 4000, 60, 20},
    {"ups-2 whole", 7, fixture::kFirstTime, fixture::kFirstTime + 4000, 1, kAll},
    {"ups-2 whole, by 45 s", 7, fixture::kFirstTime, fixture::kFirstTime + 4000, 45, kAll},
    {"ups-2 nothing before its first", 7, 0, fixture::kFirstTime - 1, 1, kAll},
};

// Everything the fixture holds, read through `store`.
void expect_fixture_content(HistoryStore& store, const std::string& how) {
  const Expected& e = expected();
  SCOPED_TRACE(how);

  const auto units = store.units();
  ASSERT_EQ(units.size(), std::size(fixture::kUnits));
  for (std::size_t k = 0; k < units.size(); ++k) {
    EXPECT_EQ(units[k].data_id, fixture::kUnits[k].data_id);
    EXPECT_EQ(units[k].name, fixture::kUnits[k].name);
    EXPECT_EQ(units[k].device_type, fixture::kUnits[k].device_type);
    EXPECT_EQ(store.data_id_of(fixture::kUnits[k].name), fixture::kUnits[k].data_id);
  }

  expect_records(store.records_after(std::nullopt, 0, kAll), e.records, "records_after, all");
  // Paged as an outbox reads them, from one page's last id on.
  std::vector<StoredRecord> paged;
  for (std::int64_t after = 0;;) {
    auto page = store.records_after(std::nullopt, after, 128);
    if (page.empty()) break;
    after = page.back().id;
    std::move(page.begin(), page.end(), std::back_inserter(paged));
  }
  expect_records(paged, e.records, "records_after, by pages");
  EXPECT_EQ(store.last_record_id(), static_cast<std::int64_t>(e.records.size()));

  for (const auto& [data_id, written] : e.of_unit) {
    const std::string unit = " of unit " + std::to_string(data_id);
    expect_records(store.records_after(data_id, 0, kAll), written, "records_after" + unit);
    expect_records(store.last_records(data_id, kAll), written, "last_records, all" + unit);
    expect_records(store.last_records(data_id, 30),
                   std::vector<Written>(written.end() - 30, written.end()),
                   "last_records, 30" + unit);
    const auto last = store.last_record(data_id);
    ASSERT_TRUE(last.has_value()) << unit;
    expect_records({*last}, {written.back()}, "last_record" + unit);
  }

  for (const RangeCase& c : kRanges) {
    const auto want = e.between(c.data_id, c.since, c.until, c.every, c.n, c.start);
    expect_records(store.records_between(c.data_id, c.since, c.until, c.every, c.n, c.start), want,
                   std::string("records_between, ") + c.name);
  }
  // The cases see the clock step: a range over it holds the repeated
  // stretch twice, out of the order of writing.
  EXPECT_EQ(e.between(1, kStepTo, kStepFrom - 1, 1, kAll, SliceStart::multiples).size(),
            2 * static_cast<std::size_t>(fixture::kClockStepBack / fixture::kUnit1Every));

  expect_events(store.alarm_events(std::nullopt, kAll), e.events, "alarm_events, all");
  expect_events(store.alarm_events(std::nullopt, 3),
                std::vector<StoredAlarmEvent>(e.events.end() - 3, e.events.end()),
                "alarm_events, newest 3");
  for (const auto& unit : fixture::kUnits) {
    std::vector<StoredAlarmEvent> of_unit;
    for (const auto& event : e.events)
      if (event.data_id == unit.data_id) of_unit.push_back(event);
    std::stable_sort(of_unit.begin(), of_unit.end(),
                     [](const auto& a, const auto& b) { return a.event.time < b.event.time; });
    expect_events(store.alarm_events(unit.data_id, kAll), of_unit,
                  std::string("alarm_events of ") + unit.name);
  }
  // The latest event of each alarm, by id; active when it is a raise.
  std::map<std::string, StoredAlarmEvent> latest;
  for (const auto& event : e.events)
    latest[std::to_string(event.data_id) + "/" + event.event.signal_key + "/" +
           event.event.alarm_id + "/" + std::to_string(event.event.instance)] = event;
  std::vector<StoredAlarmEvent> active;
  for (const auto& [key, event] : latest)
    if (event.event.kind == ryvhost::AlarmEvent::Kind::raise) active.push_back(event);
  std::sort(active.begin(), active.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  ASSERT_EQ(active.size(), 3u);
  auto got_active = store.active_alarms(std::nullopt);
  std::sort(got_active.begin(), got_active.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });
  expect_events(got_active, active, "active_alarms");

  EXPECT_EQ(store.last_event_id(), static_cast<std::int64_t>(e.events.size()));
  EXPECT_EQ(store.outbox_mark(fixture::kOutbox), e.outbox_mark);
  EXPECT_EQ(store.outbox_mark("nut"), std::nullopt);
  expect_events(store.alarm_events_after(e.outbox_mark, kAll),
                std::vector<StoredAlarmEvent>(e.events.begin() + e.outbox_mark, e.events.end()),
                "alarm_events_after the outbox mark");
}

TEST(HistoryFixture, ReadOnlyReadsTheSchema2FileWhole) {
  ryv::testing::ScratchDir dir("ryv-history-fixture");
  const fs::path db = unpack_fixture(dir.path());
  HistoryStore store(db, HistoryStore::Mode::read_only);
  expect_fixture_content(store, "read-only");
}

TEST(HistoryFixture, ReadWriteOpenKeepsEverythingAndASecondChangesNothing) {
  ryv::testing::ScratchDir dir("ryv-history-fixture");
  const fs::path db = unpack_fixture(dir.path());
  {
    HistoryStore store(db, HistoryStore::Mode::read_write);
    EXPECT_EQ(store.upgraded_from(), 2);
    EXPECT_EQ(store.upgrade().records_moved, static_cast<std::int64_t>(Expected().records.size()));
    EXPECT_TRUE(store.upgrade().compacted);
    EXPECT_LT(store.upgrade().bytes_after, store.upgrade().bytes_before / 10);
    expect_fixture_content(store, "read-write, first open");
  }
  {
    HistoryStore store(db, HistoryStore::Mode::read_only);
    expect_fixture_content(store, "read-only after a read-write open");
  }
  const std::string after_first = pages_of(db);
  {
    HistoryStore store(db, HistoryStore::Mode::read_write);
    EXPECT_EQ(store.upgraded_from(), std::nullopt);
    expect_fixture_content(store, "read-write, second open");
  }
  EXPECT_TRUE(pages_of(db) == after_first) << "the second read-write open changed the file";
  HistoryStore store(db, HistoryStore::Mode::read_only);
  expect_fixture_content(store, "read-only after a second read-write open");
}

// The move of an older file into runs is one transaction and the rewrite
// after it a VACUUM: a host killed at any moment of either leaves a file
// that reads back whole, in schema 2 or 3, and the next start finishes the
// move. The fixture grown to many thousand rounds, so that the move takes
// long enough to be killed in.
TEST(HistoryFixture, AMoveKilledAtAnyMomentLeavesTheFileWhole) {
  ryv::testing::ScratchDir dir("ryv-history-fixture");
  const fs::path db = unpack_fixture(dir.path());
  {
    ryvhost::Database grow(db, ryvhost::Database::Mode::read_write);
    for (int copy = 1; copy <= 20; ++copy) {
      ryvhost::Statement more(
          grow,
          "INSERT INTO records(data_id, round_time, bytes) "
          "SELECT data_id, round_time + ?1, bytes FROM records WHERE id <= 900");
      more.bind(1, std::int64_t{copy} * 10000).run();
    }
  }
  // Every record as the schema-2 file holds it: id, unit, time, bytes. A
  // kill inside the rewrite leaves a rollback journal, which a reader
  // refuses and only a read-write connection rolls back, as the host's next
  // start does: so after a kill the file is opened read-write first.
  const auto recover = [&] {
    ryvhost::Database writer(db, ryvhost::Database::Mode::read_write);
    writer.exec("SELECT count(*) FROM sqlite_master");
  };
  const auto read_all = [&] {
    HistoryStore store(db, HistoryStore::Mode::read_only);
    return store.records_after(std::nullopt, 0, std::numeric_limits<int>::max());
  };
  const std::vector<StoredRecord> before = read_all();
  ASSERT_EQ(before.size(), 21U * 900U);
  const auto same = [&](const std::vector<StoredRecord>& now) {
    if (now.size() != before.size()) return false;
    for (std::size_t i = 0; i < now.size(); ++i)
      if (now[i].id != before[i].id || now[i].data_id != before[i].data_id ||
          now[i].round_time != before[i].round_time || now[i].bytes != before[i].bytes)
        return false;
    return true;
  };
  // The move of an untouched copy, timed, so that the kills fall inside.
  const fs::path copy = dir.path() / "copy.db";
  fs::copy_file(db, copy);
  const auto began = std::chrono::steady_clock::now();
  { HistoryStore store(copy, HistoryStore::Mode::read_write); }
  const auto took = std::chrono::steady_clock::now() - began;

  int killed = 0;
  // Kills ever later, in twentieths of the timed move, until one comes too
  // late and the move ends.
  for (int attempt = 1; attempt <= 60; ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      { HistoryStore store(db, HistoryStore::Mode::read_write); }
      ::_exit(0);
    }
    std::this_thread::sleep_for(took * attempt / 20);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFSIGNALED(status)) ++killed;
    try {
      HistoryStore reader(db, HistoryStore::Mode::read_only);
    } catch (const ryvhost::SqliteError& e) {
      EXPECT_NE(std::string(e.what()).find("a write that was cut short"), std::string::npos)
          << e.what();
    }
    recover();
    const int schema = HistoryStore::schema_version_of(db);
    EXPECT_TRUE(schema == 2 || schema == HistoryStore::kSchemaVersion) << schema;
    EXPECT_TRUE(same(read_all())) << "after a kill at " << attempt << "/20 of the move, schema "
                                  << schema;
    if (WIFEXITED(status)) break;
  }
  EXPECT_GE(killed, 2) << "the kills fell outside the move";
  { HistoryStore store(db, HistoryStore::Mode::read_write); }
  EXPECT_EQ(HistoryStore::schema_version_of(db), HistoryStore::kSchemaVersion);
  EXPECT_TRUE(same(read_all()));
}

}  // namespace
