// Writes schema2.db (compressed, it is schema2.db.zst beside this file):
// the history a schema-2 host wrote, as schema2_fixture.h describes it,
// through the store as the host uses it, a commit per round. Not part of
// the build: it only compiles against the schema-2 store, and the file it
// made stays as it is while the store moves on.
//
// Made at commit 8c8ae4e (schema version 2), from the top of the tree,
// with the build tree configured in build/:
//   g++ -std=c++20 -O1 -I. ryvhost/history/testdata/make_schema2_fixture.cpp \
//     build/ryvhost/history/libryvhost_history.a build/ryvhost/config/libryvhost_config.a \
//     build/ryvhost/base/libryvhost_base.a -lsqlite3 -o /tmp/make_schema2_fixture
//   /tmp/make_schema2_fixture /tmp/schema2.db
//   zstd -19 -f /tmp/schema2.db -o ryvhost/history/testdata/schema2.db.zst
#include <cstdio>
#include <exception>
#include <filesystem>

#include "ryvhost/history/history_store.h"
#include "ryvhost/history/testdata/schema2_fixture.h"

static_assert(ryvhost::HistoryStore::kSchemaVersion == 2, "the fixture is a schema-2 file");

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NEW-DATABASE\n", argv[0]);
    return 2;
  }
  const std::filesystem::path path = argv[1];
  if (std::filesystem::exists(path)) {
    std::fprintf(stderr, "%s exists already\n", argv[1]);
    return 1;
  }
  try {
    using namespace ryvhost;
    HistoryStore store(path, HistoryStore::Mode::read_write);
    for (const auto& unit : schema2_fixture::kUnits) {
      store.register_unit(unit.data_id, unit.name, unit.device_type);
      store.commit();
    }
    for (const auto& round : schema2_fixture::rounds()) {
      store.save_record(round.data_id, round.round_time, round.bytes.data(), round.bytes.size());
      for (const auto& analog : round.analogs)
        store.save_analog(round.data_id, analog.kind, round.round_time, analog.key, analog.name,
                          analog.value, analog.level);
      for (const auto& event : round.alarms) store.save_alarm_event(round.data_id, event);
      if (round.outbox_mark) store.set_outbox_mark(schema2_fixture::kOutbox, *round.outbox_mark);
      store.commit();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cannot write %s: %s\n", argv[1], e.what());
    return 1;
  }
  return 0;
}
