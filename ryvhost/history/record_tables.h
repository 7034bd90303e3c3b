// Where the history store keeps its records, behind one interface: the
// compact form of schema 3 (RecordBlock runs), or the rows of one record
// each that schemas 1 and 2 wrote, read as they are.
//
// Schema 3:
//   record_blocks(id PK, data_id, first_id, last_id, first_time, last_time,
//                 count, bytes)   a closed run of one unit's records, as
//                                 RecordBlock::encode() makes it
//     indexes (data_id, last_id): a unit's newest by id; (data_id,
//     last_time, first_time): a unit's runs by time; (last_id): every
//     unit's by id; (last_time): retention
//   record_tail(id PK, data_id, round_time, bytes)
//                                 each unit's open run, one row a round:
//                                 the record's step (RecordBlock::add())
//     index (data_id, id)
// A round writes one tail row. When a unit's open run has no room for its
// next record (RecordBlock::takes()), the run is closed first: its rows
// become one block row. So every unit's newest record is in its tail, and
// the newest id of all is the tail's.
//
// Ids: each record keeps the id it was given when saved, one sequence over
// every unit, as the rows' ids were in schema 2.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ryvhost/history/history_access.h"
#include "ryvhost/history/record_block.h"
#include "ryvhost/history/sqlite_db.h"

namespace ryvhost {

// Whether a range's records are picked one a slice (every above 1, or
// slices from `since`) rather than all of them.
inline bool thinned(std::int64_t every, SliceStart start) {
  return every > 1 || start == SliceStart::since;
}

class RecordTables {
 public:
  virtual ~RecordTables() = default;
  // In the connection's open transaction.
  virtual void save(std::uint32_t data_id, std::int64_t round_time,
                    std::span<const unsigned char> bytes) = 0;
  // The open transaction was rolled back: what was kept in memory of it
  // goes.
  virtual void forget_unsaved() = 0;
  // Removes up to `batch` closed runs wholly before `cutoff`; returns how
  // many it removed.
  virtual int prune(std::int64_t cutoff, int batch) = 0;

  // As HistoryStore's reads of the same names say.
  virtual std::vector<StoredRecord> last_records(std::uint32_t data_id, int n) = 0;
  virtual std::vector<StoredRecord> records_between(std::uint32_t data_id, std::int64_t since,
                                                    std::int64_t until, std::int64_t every, int n,
                                                    SliceStart start) = 0;
  virtual std::int64_t last_record_id() = 0;
  virtual std::vector<StoredRecord> records_after(std::optional<std::uint32_t> data_id,
                                                  std::int64_t after_id, int n) = 0;
};

// The schema-3 tables, made when missing.
void create_record_blocks(Database& db);
std::unique_ptr<RecordTables> record_blocks(Database& db);
// The rows of schemas 1 and 2: reads only.
std::unique_ptr<RecordTables> record_rows(Database& db);
// Moves every row of the old `records` table into the schema-3 tables, ids
// kept, and drops it; returns the records moved. In the open transaction.
std::int64_t move_rows_into_blocks(Database& db);

}  // namespace ryvhost
