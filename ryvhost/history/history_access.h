// What the outlets may do with the history, and nothing more: the queries
// of what is stored (HistoryQueries, answered by the store), run off the
// loop (HistoryReads, the reader's thread), and on the writer's connection
// the marks of their outboxes (HistoryMarks). They never see the store,
// its schema or SQLite.
//
// Threads: as the implementations say (history_reader.h, history_writer.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "ryvhost/model/alarm_event.h"

namespace ryvhost {

struct StoredRecord {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::int64_t round_time = 0;
  std::vector<unsigned char> bytes;
};

// Where the slices of a thinned range begin: at multiples of their length
// (round_time / every), so that a window moving in time keeps its points;
// or at `since`, so that a range is cut into equal slices from its first
// second.
enum class SliceStart { multiples, since };

// The most rows HistoryQueries::records_between() examines for these
// arguments: `n` without thinning (one walk back from `until`), else one
// seek per slice of the range.
std::uint64_t rows_examined(std::int64_t since, std::int64_t until, std::int64_t every, int n,
                            SliceStart start = SliceStart::multiples);

class HistoryQueries {
 public:
  virtual ~HistoryQueries() = default;
  // The records of rounds from `since` to `until` (Unix seconds, both
  // included), oldest first by round time, at most `n`, the newest when
  // there are more: all of them, or the first of each slice of `every`
  // seconds when `every` is above 1 or the slices start at `since` (where
  // slices of 1 s keep one record a second).
  virtual std::vector<StoredRecord> records_between(std::uint32_t data_id, std::int64_t since,
                                                    std::int64_t until, std::int64_t every, int n,
                                                    SliceStart start = SliceStart::multiples) = 0;
  // The newest `n` events from `since` to `until` (both included), newest
  // first by time.
  virtual std::vector<StoredAlarmEvent> alarm_events_between(std::optional<std::uint32_t> data_id,
                                                             std::int64_t since, std::int64_t until,
                                                             int n) = 0;
  // The oldest `n` events after the one with id `after_id`, oldest first:
  // what an outbox has still to send.
  virtual std::vector<StoredAlarmEvent> alarm_events_after(std::int64_t after_id, int n) = 0;
  // The last event an outbox (by name) had confirmed sent; nullopt for an
  // outbox never used.
  virtual std::optional<std::int64_t> outbox_mark(std::string_view name) = 0;
  virtual std::int64_t last_event_id() = 0;  // 0 for none
};

class HistoryReads {
 public:
  using Query = std::function<void(HistoryQueries& queries)>;
  using Done = std::function<void(bool ok)>;
  virtual ~HistoryReads() = default;
  // Runs `query` off the loop, then `done` on the host thread; a fault is
  // logged and gives false. `query` touches nothing but the queries and
  // what it holds itself.
  virtual void query(Query query, Done done) = 0;
};

class HistoryMarks {
 public:
  virtual ~HistoryMarks() = default;
  // Runs `query` now, on the writer's connection; a fault is reported and
  // gives false.
  virtual bool query_now(const std::function<void(HistoryQueries& queries)>& query) = 0;
  // Kept with the round's commit.
  virtual void save_outbox_mark(std::string_view name, std::int64_t last_event_id) = 0;
  virtual void commit() = 0;
  // Writes the history refused since the start, for the metrics.
  virtual std::uint64_t write_errors() const = 0;
};

}  // namespace ryvhost
