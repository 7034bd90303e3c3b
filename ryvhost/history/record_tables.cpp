/*
 * Keeps units' records in SQLite in two layouts behind one interface: an older one with a row a
 * record, which is only read, and one of compact runs. In the second, a unit's newest records are
 * tail rows, each holding a step from the one before, and when a record no longer fits, the tail
 * is rewritten as one block row and a new tail begins. The writer's picture of each open run must
 * match those rows and is thrown away when a save fails. Reads choose blocks by the id and time
 * bounds in their rows, then decode them. A final function moves old rows into runs.
 */
#include "ryvhost/history/record_tables.h"

#include <algorithm>
#include <deque>
#include <queue>
#include <string>
#include <tuple>
#include <utility>

namespace ryvhost {
namespace {

// In record_tail the id is the record's own; in record_blocks it only names the row, and the
// records' ids lie between first_id and last_id. The bounds repeat what is inside `bytes`, so that
// a query can choose runs without decoding them. A tail row's bytes are one step and mean nothing
// without the rows of its unit before it.
constexpr const char* kBlockSchema = R"sql(
CREATE TABLE IF NOT EXISTS record_blocks(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL,
  first_time INTEGER NOT NULL,
  last_time INTEGER NOT NULL,
  count INTEGER NOT NULL,
  bytes BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS record_blocks_by_unit ON record_blocks(data_id, last_id);
CREATE INDEX IF NOT EXISTS record_blocks_by_unit_time
  ON record_blocks(data_id, last_time, first_time);
CREATE INDEX IF NOT EXISTS record_blocks_by_id ON record_blocks(last_id);
CREATE INDEX IF NOT EXISTS record_blocks_by_time ON record_blocks(last_time);
CREATE TABLE IF NOT EXISTS record_tail(
  id INTEGER PRIMARY KEY,
  data_id INTEGER NOT NULL,
  round_time INTEGER NOT NULL,
  bytes BLOB NOT NULL);
CREATE INDEX IF NOT EXISTS record_tail_by_unit ON record_tail(data_id, id);
)sql";

// The first second of the slice after the one that holds `t`, nullopt when
// that is past `until`. Slices of `every` seconds at multiples of it are
// those of integer division round_time / every (towards zero, so the slice
// of 0 spans both sides of it); slices from `since` are counted as
// unsigned offsets from it, which every range of int64 seconds fits.
std::optional<std::int64_t> next_slice(std::int64_t t, std::int64_t since, std::int64_t until,
                                       std::int64_t every, SliceStart start) {
  // With since 100, until 130 and every 10, a record at 117 has offset 17 and lies in the slice at
  // offset 10; 30 - 10 is not below 10, so the next slice starts at 120. From 125 the slice is at
  // 20 and the next starts at 130, still in range; from 130 there is none.
  if (start == SliceStart::since) {
    const auto length = static_cast<std::uint64_t>(every);
    const std::uint64_t offset = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(since);
    const std::uint64_t last =
        static_cast<std::uint64_t>(until) - static_cast<std::uint64_t>(since);
    const std::uint64_t slice = offset - offset % length;
    // Compared by subtraction, because slice + length could wrap around near the top of the range.
    // `t` must lie between `since` and `until`, or the offsets mean nothing.
    if (last - slice < length) return std::nullopt;
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(since) + slice + length);
  }
  // Division rounds towards zero, so a negative slice ends at its multiple: with every 10, -25
  // gives q = -2, the slice -29 to -20, and the next starts at -19. The slice of 0 runs from -9 to
  // 9 and is followed by 10.
  const std::int64_t q = t / every;
  if (q < 0) return q * every < until ? std::optional(q * every + 1) : std::nullopt;
  // The same as q * every + every > until, without the sum that could overflow. Here 0 <= t <=
  // until, so the right side cannot overflow either. With t 25 and every 10, until 29 ends the
  // walk (20 >= 20) and until 30 goes on to 30 (20 < 21).
  if (q * every >= until - (every - 1)) return std::nullopt;  // never past INT64_MAX
  return q * every + every;
}

// The records of a range, oldest first, as records_between() picks them
// from a source that finds the first record at or after a time. Without
// thinning: the newest `n`, walked back from `until` by `newest`.
template <class FirstFrom>
void pick_slices(std::int64_t since, std::int64_t until, std::int64_t every, SliceStart start,
                 FirstFrom&& first_from) {
  // At least 1, since next_slice() divides by it.
  every = std::max<std::int64_t>(every, 1);
  // `first_from` does the collecting: it keeps the record it finds and returns only its time.
  // Jumping from that time to the next slice skips empty slices in one query, and as each start
  // lies after the record just found, the walk always moves on.
  for (std::int64_t from = since;;) {
    const std::optional<std::int64_t> t = first_from(from);
    if (!t) break;
    const auto next = next_slice(*t, since, until, every, start);
    if (!next) break;
    from = *next;
  }
}

// ---------------------------------------------------------------------------
// Schemas 1 and 2: a row a record.

std::vector<StoredRecord> read_rows(Statement& query, bool oldest_first) {
  // The query must select id, data_id, round_time and bytes in this order. The bytes are copied
  // out row by row, since SQLite's column memory does not outlast the next step. `oldest_first`
  // tells the order in which the query gives its rows; newest first is turned round, so callers
  // get the oldest first either way.
  std::vector<StoredRecord> rows;
  while (query.step()) {
    const auto bytes = query.column_blob(3);
    rows.push_back({.id = query.column_int(0),
                    .data_id = static_cast<std::uint32_t>(query.column_int(1)),
                    .round_time = query.column_int(2),
                    .bytes = {bytes.begin(), bytes.end()}});
  }
  query.reset();
  if (!oldest_first) std::reverse(rows.begin(), rows.end());
  return rows;
}

// The layout with a row a record. Each row holds its bytes whole, so reading needs no decoding and
// the queries do the choosing. Nothing is written through it: save() throws, and prune() reports 0
// rows removed.
class RecordRows final : public RecordTables {
 public:
  explicit RecordRows(Database& db)
      : db_(db),
        last_records_(db,
                      "SELECT id, data_id, round_time, bytes FROM records WHERE data_id = ?1 "
                      "ORDER BY id DESC LIMIT ?2"),
        newest_between_(db,
                        "SELECT id, data_id, round_time, bytes FROM records "
                        "WHERE data_id = ?1 AND round_time BETWEEN ?2 AND ?3 "
                        "ORDER BY round_time DESC, id DESC LIMIT ?4"),
        first_between_(db,
                       "SELECT id, data_id, round_time, bytes FROM records "
                       "WHERE data_id = ?1 AND round_time BETWEEN ?2 AND ?3 "
                       "ORDER BY round_time, id LIMIT 1") {}

  void save(std::uint32_t, std::int64_t, std::span<const unsigned char>) override {
    throw SqliteError("an older history database is read as it is, never written");
  }
  void forget_unsaved() override {}
  int prune(std::int64_t, int) override { return 0; }

  std::vector<StoredRecord> last_records(std::uint32_t data_id, int n) override {
    last_records_.bind(1, std::int64_t{data_id}).bind(2, std::int64_t{n});
    return read_rows(last_records_, false);
  }

  std::vector<StoredRecord> records_between(std::uint32_t data_id, std::int64_t since,
                                            std::int64_t until, std::int64_t every, int n,
                                            SliceStart start) override {
    if (n <= 0 || since > until) return {};
    // Thinning runs one query a slice; the snapshot keeps them all on the same state of the
    // database while another connection writes.
    const ReadSnapshot snapshot(db_);
    if (!thinned(every, start)) {
      newest_between_.bind(1, std::int64_t{data_id})
          .bind(2, since)
          .bind(3, until)
          .bind(4, std::int64_t{n});
      return read_rows(newest_between_, false);
    }
    std::vector<StoredRecord> rows;
    pick_slices(since, until, every, start, [&](std::int64_t from) -> std::optional<std::int64_t> {
      first_between_.bind(1, std::int64_t{data_id}).bind(2, from).bind(3, until);
      auto first = read_rows(first_between_, true);
      if (first.empty()) return std::nullopt;
      rows.push_back(std::move(first.front()));
      return rows.back().round_time;
    });
    // The limit keeps the newest picks, and which those are is known only after the walk has
    // reached the end of the range.
    if (rows.size() > static_cast<std::size_t>(n)) rows.erase(rows.begin(), rows.end() - n);
    return rows;
  }

  std::int64_t last_record_id() override {
    Statement query(db_, "SELECT coalesce(max(id), 0) FROM records");
    query.step();
    return query.column_int(0);
  }

  std::vector<StoredRecord> records_after(std::optional<std::uint32_t> data_id,
                                          std::int64_t after_id, int n) override {
    // Prepared anew in each call, so that ?1 starts out unbound. SQLite reads an unbound parameter
    // as NULL, which turns the unit filter off; a kept statement would still hold the unit of an
    // earlier call.
    Statement query(db_,
                    "SELECT id, data_id, round_time, bytes FROM records "
                    "WHERE id > ?2 AND (?1 IS NULL OR data_id = ?1) ORDER BY id LIMIT ?3");
    if (data_id) query.bind(1, std::int64_t{*data_id});
    query.bind(2, after_id).bind(3, std::int64_t{n});
    return read_rows(query, true);
  }

 private:
  Database& db_;
  Statement last_records_;
  Statement newest_between_;
  Statement first_between_;
};

// ---------------------------------------------------------------------------
// Schema 3: runs of records.

// A closed run (a block row) or a unit's open run (its tail rows).
struct Segment {
  std::int64_t block_row = 0;  // 0: the tail
  std::uint32_t data_id = 0;
  std::int64_t first_id = 0, last_id = 0, first_time = 0, last_time = 0;
};

// Reads the columns by position, in the order kSegmentColumns selects them; the two change
// together.
Segment segment_of(Statement& query) {
  return {.block_row = query.column_int(0),
          .data_id = static_cast<std::uint32_t>(query.column_int(1)),
          .first_id = query.column_int(2),
          .last_id = query.column_int(3),
          .first_time = query.column_int(4),
          .last_time = query.column_int(5)};
}

constexpr const char* kSegmentColumns =
    "SELECT id, data_id, first_id, last_id, first_time, last_time FROM record_blocks ";

std::string segments_where(const char* rest) { return std::string(kSegmentColumns) + rest; }

// The layout of runs. Each unit has at most one open run, its tail, and any number of closed
// blocks. append() closes a tail only when a record comes that does not fit, and that record
// starts the next tail, so a unit with records saved here still has its newest one in the tail.
class RecordBlocks final : public RecordTables {
 public:
  explicit RecordBlocks(Database& db)
      : db_(db),
        insert_tail_(db,
                     "INSERT INTO record_tail(id, data_id, round_time, bytes) "
                     "VALUES (?1, ?2, ?3, ?4)"),
        tail_of_unit_(db,
                      "SELECT id, round_time, bytes FROM record_tail WHERE data_id = ?1 "
                      "ORDER BY id"),
        drop_tail_(db, "DELETE FROM record_tail WHERE data_id = ?1"),
        insert_block_(db,
                      "INSERT INTO record_blocks(data_id, first_id, last_id, first_time, "
                      "last_time, count, bytes) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"),
        block_bytes_(db, "SELECT bytes FROM record_blocks WHERE id = ?1"),
        newest_blocks_(db, segments_where("WHERE data_id = ?1 ORDER BY last_id DESC").c_str()),
        blocks_by_time_(db, segments_where("WHERE data_id = ?1 AND last_time >= ?2 AND "
                                           "first_time <= ?3")
                                .c_str()),
        max_tail_id_(db, "SELECT coalesce(max(id), 0) FROM record_tail"),
        max_block_id_(db, "SELECT coalesce(max(last_id), 0) FROM record_blocks") {}

  void save(std::uint32_t data_id, std::int64_t round_time,
            std::span<const unsigned char> bytes) override {
    // Ids are counted in memory after the first save, which continues from the highest id in
    // either table, or from 1 when both are empty. This holds as long as no one else adds records
    // in between.
    if (!next_id_) next_id_ = last_record_id() + 1;
    try {
      append(data_id, *next_id_, round_time, bytes);
    } catch (...) {
      forget_unsaved();
      throw;
    }
    // Counted up only after the record is written, so a failed save uses up no id.
    ++*next_id_;
  }

  // After a failed or undone write, open_ and next_id_ may be ahead of the tables. A step made
  // against a record that was never stored would decode to wrong bytes, so both are dropped and
  // the next save reads them from the tables again.
  void forget_unsaved() override {
    open_.clear();
    next_id_.reset();
  }

  // Removes whole blocks, oldest first and at most `batch` in a call, and returns how many went. A
  // block with times 100 to 200 stays at cutoff 150, and even at 200, and goes at 201. Tail rows
  // are never removed here, however old.
  int prune(std::int64_t cutoff, int batch) override {
    Statement remove(db_,
                     "DELETE FROM record_blocks WHERE id IN (SELECT id FROM record_blocks "
                     "WHERE last_time < ?1 ORDER BY last_time LIMIT ?2)");
    remove.bind(1, cutoff).bind(2, std::int64_t{batch}).run();
    return sqlite3_changes(db_.handle());
  }

  // A record with its id given: the move from the rows of an older schema.
  // Closed runs go straight into blocks; the last one of each unit is
  // written as its tail by end_moves().
  void move(std::uint32_t data_id, std::int64_t id, std::int64_t round_time,
            std::span<const unsigned char> bytes) {
    // Ids must rise within a unit, as add() requires. A unit's run is held in memory until it
    // closes, together with the step of each record, in case it turns out to be the last one and
    // has to become the tail.
    Moving& m = moving_[data_id];
    if (!m.run.empty() && !m.run.takes(bytes.size(), round_time)) {
      write_block(data_id, m.run);
      m = Moving{};
    }
    m.steps.push_back(m.run.add(id, round_time, bytes));
  }
  // Must follow the last move(): until then, each unit's last run exists only in memory. The steps
  // are written as add() gave them, so tail_of() can read them back and save() can carry on the
  // run.
  void end_moves() {
    for (auto& [data_id, m] : moving_)
      for (std::size_t k = 0; k < m.run.size(); ++k)
        write_tail_row(m.run.id(k), data_id, m.run.time(k), m.steps[k]);
    moving_.clear();
  }

  std::vector<StoredRecord> last_records(std::uint32_t data_id, int n) override {
    if (n <= 0) return {};
    const ReadSnapshot snapshot(db_);
    std::vector<RecordBlock> runs;  // newest first
    std::size_t have = 0;
    // The tail counts first, as it holds the unit's newest records; blocks are decoded from the
    // newest back only while records are still wanted.
    runs.push_back(tail_of(data_id));
    have += runs.back().size();
    Statement& blocks = newest_blocks_;
    blocks.bind(1, std::int64_t{data_id});
    while (have < static_cast<std::size_t>(n) && blocks.step()) {
      runs.push_back(load(segment_of(blocks)));
      have += runs.back().size();
    }
    // The loop may stop with rows left, and an unfinished statement would keep its read open and
    // could not be bound again.
    blocks.reset();
    std::vector<StoredRecord> out;
    // Whole runs were loaded, so the oldest may hold more than asked. With n = 300, a tail of 10
    // and two blocks of 256, have is 522 and the first 222 are passed over.
    std::size_t skip = have > static_cast<std::size_t>(n) ? have - static_cast<std::size_t>(n) : 0;
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
      for (std::size_t k = 0; k < run->size(); ++k) {
        if (skip > 0) {
          --skip;
          continue;
        }
        out.push_back(stored(*run, k, data_id));
      }
    return out;
  }

  std::vector<StoredRecord> records_between(std::uint32_t data_id, std::int64_t since,
                                            std::int64_t until, std::int64_t every, int n,
                                            SliceStart start) override {
    if (n <= 0 || since > until) return {};
    const ReadSnapshot snapshot(db_);
    Range range(*this, data_id, since, until);
    std::deque<StoredRecord> out;
    // Holds at most n records at a time: a thinned walk over a long range may pick many more, and
    // the oldest pick falls out as each newer one comes in.
    const auto keep = [&](const Ref& ref) {
      out.push_back(range.record(ref));
      if (out.size() > static_cast<std::size_t>(n)) out.pop_front();
    };
    if (thinned(every, start)) {
      pick_slices(since, until, every, start,
                  [&](std::int64_t from) -> std::optional<std::int64_t> {
                    const auto ref = range.first_from(from);
                    if (!ref) return std::nullopt;
                    keep(*ref);
                    return ref->time;
                  });
    } else {
      for (const Ref& ref : range.newest(static_cast<std::size_t>(n))) keep(ref);
    }
    return {std::make_move_iterator(out.begin()), std::make_move_iterator(out.end())};
  }

  std::int64_t last_record_id() override {
    // Every unit's newest is in its tail; the blocks only when a tail was
    // lost.
    max_tail_id_.step();
    const std::int64_t tail = max_tail_id_.column_int(0);
    max_tail_id_.reset();
    max_block_id_.step();
    const std::int64_t blocks = max_block_id_.column_int(0);
    max_block_id_.reset();
    return std::max(tail, blocks);
  }

  std::vector<StoredRecord> records_after(std::optional<std::uint32_t> data_id,
                                          std::int64_t after_id, int n) override {
    // Merges runs of several units into one sequence by id. Each run has rising ids of its own,
    // but the units' runs interleave, so reading run after run would give ids out of order.
    if (n <= 0) return {};
    const ReadSnapshot snapshot(db_);
    std::vector<Segment> segments;
    {
      Statement blocks(
          db_, segments_where("WHERE last_id > ?2 AND (?1 IS NULL OR data_id = ?1)").c_str());
      if (data_id) blocks.bind(1, std::int64_t{*data_id});
      blocks.bind(2, after_id);
      while (blocks.step()) segments.push_back(segment_of(blocks));
    }
    std::vector<RecordBlock> tails;
    {
      // The units skipped through one by one in the index, each taken when
      // its newest is after the id.
      Statement units(db_,
                      "WITH RECURSIVE unit(data_id) AS (SELECT min(data_id) FROM record_tail "
                      "UNION ALL SELECT (SELECT min(data_id) FROM record_tail "
                      "WHERE data_id > unit.data_id) FROM unit WHERE unit.data_id IS NOT NULL) "
                      "SELECT data_id FROM unit WHERE data_id IS NOT NULL "
                      "AND (?1 IS NULL OR data_id = ?1) AND (SELECT max(id) FROM record_tail t "
                      "WHERE t.data_id = unit.data_id) > ?2");
      if (data_id) units.bind(1, std::int64_t{*data_id});
      units.bind(2, after_id);
      while (units.step()) {
        const auto unit = static_cast<std::uint32_t>(units.column_int(0));
        tails.push_back(tail_of(unit));
        const RecordBlock& tail = tails.back();
        // A tail already read is marked by a negative number: -1 stands for tails[0], -2 for
        // tails[1]. Zero would send load() to read the rows again. The times stay 0, as only ids
        // matter in this merge.
        segments.push_back({.block_row = -static_cast<std::int64_t>(tails.size()),
                            .data_id = unit,
                            .first_id = tail.id(0),
                            .last_id = tail.id(tail.size() - 1)});
      }
    }
    std::sort(segments.begin(), segments.end(),
              [](const Segment& a, const Segment& b) { return a.first_id < b.first_id; });
    // Runs of several units overlap in ids: a merge, opening each run once
    // the records before its first are out.
    struct Cursor {
      std::int64_t id;
      std::size_t segment, k;
      bool operator>(const Cursor& o) const { return id > o.id; }
    };
    std::priority_queue<Cursor, std::vector<Cursor>, std::greater<>> next;
    // Sized once and never grown, so references to opened runs stay valid while others are opened.
    std::vector<std::optional<RecordBlock>> open(segments.size());
    std::size_t unopened = 0;
    const auto open_next = [&] {
      const Segment& s = segments[unopened];
      open[unopened] =
          s.block_row < 0 ? std::move(tails[static_cast<std::size_t>(-s.block_row - 1)]) : load(s);
      const RecordBlock& run = *open[unopened];
      // A run may start at or before `after_id` and end after it, so its cursor begins at the
      // first id above. With ids 5, 8, 11 and after_id 8, that is k = 2.
      const std::size_t k = first_k_after(run, after_id);
      if (k < run.size()) next.push({run.id(k), unopened, k});
      ++unopened;
    };
    std::vector<StoredRecord> out;
    // The heap holds the next record of each opened run. Before its top is taken, each run whose
    // first id is not above the top must be open, or a smaller id could be missed: with 1 on top,
    // a run starting at 4 stays closed until the top reaches 4 or more. Runs that start after the
    // nth record are never decoded.
    while (out.size() < static_cast<std::size_t>(n)) {
      while (unopened < segments.size() &&
             (next.empty() || segments[unopened].first_id <= next.top().id))
        open_next();
      if (next.empty()) break;
      const Cursor c = next.top();
      next.pop();
      RecordBlock& run = *open[c.segment];
      out.push_back(stored(run, c.k, segments[c.segment].data_id));
      if (c.k + 1 < run.size())
        next.push({run.id(c.k + 1), c.segment, c.k + 1});
      else
        open[c.segment].reset();
    }
    return out;
  }

 private:
  // Points to a record by its run and its place there, with time and id alongside, so that records
  // can be chosen and sorted without copying their bytes.
  struct Ref {
    std::size_t segment, k;
    std::int64_t time, id;
  };

  // The runs of one unit that hold records of a range, and the records of
  // the range found in them. When the runs follow one another in time (the
  // usual case: one clock, never set back), the first record at or after a
  // time is found by bisection over the runs and then inside one, and
  // only the runs that hold what is picked are decoded; otherwise every
  // run of the range is, and its records sorted.
  class Range {
   public:
    Range(RecordBlocks& tables, std::uint32_t data_id, std::int64_t since, std::int64_t until)
        : tables_(tables), data_id_(data_id), since_(since), until_(until) {
      Statement& query = tables.blocks_by_time_;
      query.bind(1, std::int64_t{data_id}).bind(2, since).bind(3, until);
      while (query.step()) segments_.push_back(segment_of(query));
      query.reset();
      tail_ = tables.tail_of(data_id);
      // The tail passes the same test as the blocks in the query: a run belongs if its times
      // overlap the range, even if it also holds records outside it.
      if (!tail_.empty() && tail_.last_time() >= since && tail_.first_time() <= until)
        segments_.push_back({.block_row = 0,
                             .data_id = data_id,
                             .first_id = tail_.id(0),
                             .last_id = tail_.id(tail_.size() - 1),
                             .first_time = tail_.first_time(),
                             .last_time = tail_.last_time()});
      const auto key = [](const Segment& s) { return std::tie(s.first_time, s.first_id); };
      std::sort(segments_.begin(), segments_.end(),
                [&](const Segment& a, const Segment& b) { return key(a) < key(b); });
      // Each run must end before the next begins, by time and then by id. A run ending at time 200
      // with id 50 may be followed by one starting at 200 with id 51, but not by one starting at
      // 150. Runs saved after the clock went back still count as in order if their times do not
      // overlap.
      for (std::size_t i = 1; i < segments_.size() && in_order_; ++i)
        in_order_ =
            std::tie(segments_[i - 1].last_time, segments_[i - 1].last_id) < key(segments_[i]);
      if (!in_order_) sort_every_record();
    }

    // `from` is never below `since` here, as pick_slices() starts there and only moves up, so the
    // upper end alone is checked at the close.
    std::optional<Ref> first_from(std::int64_t from) {
      std::optional<Ref> found;
      if (!in_order_) {
        const auto it = std::lower_bound(sorted_.begin(), sorted_.end(), from,
                                         [](const Ref& r, std::int64_t t) { return r.time < t; });
        if (it != sorted_.end()) found = *it;
      } else {
        // In ordered runs the last times do not fall, so bisection finds the first run that ends
        // at or after `from`; the runs before it hold nothing late enough.
        const auto it =
            std::lower_bound(segments_.begin(), segments_.end(), from,
                             [](const Segment& s, std::int64_t t) { return s.last_time < t; });
        if (it != segments_.end()) {
          const auto i = static_cast<std::size_t>(it - segments_.begin());
          // The whole run is late enough, so its first record is the answer, and the row's bounds
          // give it without decoding the block.
          if (it->first_time >= from) {
            found = Ref{i, 0, it->first_time, it->first_id};
          } else {
            const RecordBlock& run = block(i);
            std::size_t lo = 0, hi = run.size();
            // Finds the first of equal times. For times 10, 20, 20, 30 and from 20: mid 2 sets hi
            // to 2, mid 1 sets hi to 1, mid 0 sets lo to 1, and k = 1 is returned.
            while (lo < hi) {
              const std::size_t mid = (lo + hi) / 2;
              if (run.time(mid) < from)
                lo = mid + 1;
              else
                hi = mid;
            }
            found = Ref{i, lo, run.time(lo), run.id(lo)};
          }
        }
      }
      if (found && found->time > until_) return std::nullopt;
      return found;
    }

    // The newest `n` of the range, oldest first.
    std::vector<Ref> newest(std::size_t n) {
      std::vector<Ref> refs;
      if (!in_order_) {
        const std::size_t from = sorted_.size() > n ? sorted_.size() - n : 0;
        return {sorted_.begin() + static_cast<std::ptrdiff_t>(from), sorted_.end()};
      }
      bool before_since = false;  // and so is everything in the runs before
      // Walks back from the newest record. Those past `until` are skipped, as earlier ones may
      // still be in range, while the first one before `since` ends the whole walk.
      for (std::size_t i = segments_.size(); i-- > 0 && refs.size() < n && !before_since;) {
        const RecordBlock& run = block(i);
        for (std::size_t k = run.size(); k-- > 0 && refs.size() < n;) {
          if (run.time(k) > until_) continue;
          if (run.time(k) < since_) {
            before_since = true;
            break;
          }
          refs.push_back({i, k, run.time(k), run.id(k)});
        }
      }
      std::reverse(refs.begin(), refs.end());
      return refs;
    }

    StoredRecord record(const Ref& ref) {
      return tables_.stored(block(ref.segment), ref.k, data_id_);
    }

   private:
    void sort_every_record() {
      for (std::size_t i = 0; i < segments_.size(); ++i) {
        const RecordBlock& run = block(i);
        for (std::size_t k = 0; k < run.size(); ++k)
          if (run.time(k) >= since_ && run.time(k) <= until_)
            sorted_.push_back({i, k, run.time(k), run.id(k)});
      }
      std::sort(sorted_.begin(), sorted_.end(), [](const Ref& a, const Ref& b) {
        return std::tie(a.time, a.id) < std::tie(b.time, b.id);
      });
    }

    // The decoded runs: a few, the ones used last.
    RecordBlock& block(std::size_t i) {
      // The tail was read by the constructor and is held for the life of the range, outside the
      // cache.
      if (segments_[i].block_row == 0) return tail_;
      for (auto& [segment, run] : cache_)
        if (segment == i) return run;
      // The run decoded first leaves first, whether or not it was used since. A reference from
      // here is good until its run is dropped, so use it before asking for other runs. Adding or
      // removing at the ends of a deque leaves the other runs where they are.
      if (cache_.size() == kCached) cache_.pop_front();
      cache_.emplace_back(i, tables_.load(segments_[i]));
      return cache_.back().second;
    }

    static constexpr std::size_t kCached = 8;
    RecordBlocks& tables_;
    std::uint32_t data_id_;
    std::int64_t since_, until_;
    std::vector<Segment> segments_;
    RecordBlock tail_;
    bool in_order_ = true;
    std::vector<Ref> sorted_;
    std::deque<std::pair<std::size_t, RecordBlock>> cache_;
  };

  static std::size_t first_k_after(const RecordBlock& run, std::int64_t id) {
    std::size_t lo = 0, hi = run.size();
    while (lo < hi) {
      const std::size_t mid = (lo + hi) / 2;
      if (run.id(mid) <= id)
        lo = mid + 1;
      else
        hi = mid;
    }
    return lo;
  }

  // The bytes are copied into the result, because the reference from record() lasts only until the
  // next call on that run.
  StoredRecord stored(RecordBlock& run, std::size_t k, std::uint32_t data_id) {
    const auto& bytes = run.record(k);
    return {.id = run.id(k), .data_id = data_id, .round_time = run.time(k), .bytes = bytes};
  }

  RecordBlock load(const Segment& s) {
    if (s.block_row == 0) return tail_of(s.data_id);
    block_bytes_.bind(1, s.block_row);
    // The row was listed by an earlier query, so its absence means the table changed in between,
    // and leaving the run out silently would leave a hole in the answer.
    if (!block_bytes_.step()) {
      block_bytes_.reset();
      throw SqliteError("history database: a record block went missing while read");
    }
    // Decoded before the reset, which ends the life of the column's memory.
    RecordBlock run = RecordBlock::decode(block_bytes_.column_blob(0));
    block_bytes_.reset();
    return run;
  }

  // Gives an empty run for a unit without tail rows. The rows must come in the order of their ids,
  // since each step applies to the record before it. The statement is shared, so it is also reset
  // when add_step() refuses a row; otherwise the next call would find it half read.
  RecordBlock tail_of(std::uint32_t data_id) {
    RecordBlock run;
    tail_of_unit_.bind(1, std::int64_t{data_id});
    try {
      while (tail_of_unit_.step())
        run.add_step(tail_of_unit_.column_int(0), tail_of_unit_.column_int(1),
                     tail_of_unit_.column_blob(2));
    } catch (...) {
      tail_of_unit_.reset();
      throw;
    }
    tail_of_unit_.reset();
    return run;
  }

  // What the writer keeps of a unit's open run: enough to store the next
  // record against the last and to know when the run is full; the run
  // itself is read back from its rows when it closes, so that memory stays
  // flat while a run fills.
  struct OpenRun {
    std::size_t count = 0;
    std::int64_t last_time = 0;
    std::vector<unsigned char> last;
    bool takes(std::size_t n, std::int64_t round_time) const {
      return count > 0 && RecordBlock::follows(count, last.size(), last_time, n, round_time);
    }
  };

  // The tables are read once a unit, at its first save after the start or after forget_unsaved().
  // A unit without a tail gets a count of 0, which makes append() store the record whole. The
  // reference stays valid as other units are added, as std::map does not move its entries.
  OpenRun& open_run(std::uint32_t data_id) {
    const auto it = open_.find(data_id);
    if (it != open_.end()) return it->second;
    RecordBlock tail = tail_of(data_id);
    OpenRun run;
    if (!tail.empty()) {
      run.count = tail.size();
      run.last_time = tail.last_time();
      run.last = tail.record(tail.size() - 1);
    }
    return open_.emplace(data_id, std::move(run)).first->second;
  }

  void append(std::uint32_t data_id, std::int64_t id, std::int64_t round_time,
              std::span<const unsigned char> bytes) {
    OpenRun& run = open_run(data_id);
    // With 256 records in the run, the 257th lands here; so does one of another size or with an
    // earlier time. The tail is read back and written as a block before its rows are deleted, as
    // they are its only source.
    if (run.count > 0 && !run.takes(bytes.size(), round_time)) {
      write_block(data_id, tail_of(data_id));
      drop_tail_.bind(1, std::int64_t{data_id}).run();
      run = OpenRun{};
    }
    // The first row of a tail must be a whole record, because tail_of() starts from an empty run.
    // Later ones are changes against run.last, which therefore has to equal the last stored record
    // exactly.
    write_tail_row(
        id, data_id, round_time,
        run.count == 0 ? RecordBlock::first_step(bytes) : RecordBlock::next_step(run.last, bytes));
    ++run.count;
    run.last_time = round_time;
    run.last.assign(bytes.begin(), bytes.end());
  }

  void write_tail_row(std::int64_t id, std::uint32_t data_id, std::int64_t round_time,
                      const std::vector<unsigned char>& step) {
    insert_tail_.bind(1, id)
        .bind(2, std::int64_t{data_id})
        .bind(3, round_time)
        .bind_blob_static(4, step.data(), step.size())
        .run();
  }

  // `run` must not be empty, as its first and last records give the bounds. These columns are what
  // later queries choose by, so they have to come from the same run as the encoded bytes.
  void write_block(std::uint32_t data_id, const RecordBlock& run) {
    const std::vector<unsigned char> bytes = run.encode();
    insert_block_.bind(1, std::int64_t{data_id})
        .bind(2, run.id(0))
        .bind(3, run.id(run.size() - 1))
        .bind(4, run.first_time())
        .bind(5, run.last_time())
        .bind(6, static_cast<std::int64_t>(run.size()))
        .bind_blob_static(7, bytes.data(), bytes.size())
        .run();
  }

  // steps[k] is the stored form of record k of `run`; the two are filled and cleared together.
  struct Moving {
    RecordBlock run;
    std::vector<std::vector<unsigned char>> steps;
  };

  Database& db_;
  Statement insert_tail_;
  Statement tail_of_unit_;
  Statement drop_tail_;
  Statement insert_block_;
  Statement block_bytes_;
  Statement newest_blocks_;
  Statement blocks_by_time_;
  Statement max_tail_id_;
  Statement max_block_id_;
  std::map<std::uint32_t, OpenRun> open_;  // the writer's, as stored
  std::optional<std::int64_t> next_id_;
  std::map<std::uint32_t, Moving> moving_;
};

}  // namespace

// Changes nothing when the tables are already there, so it may be called on a database that has
// them.
void create_record_blocks(Database& db) { db.exec(kBlockSchema); }

std::unique_ptr<RecordTables> record_blocks(Database& db) {
  return std::make_unique<RecordBlocks>(db);
}

std::unique_ptr<RecordTables> record_rows(Database& db) { return std::make_unique<RecordRows>(db); }

// Moves every row of the old table into runs, then drops the table, and returns the number of
// records moved. Ids and times are kept, so an id noted before the move still names the same
// record.
std::int64_t move_rows_into_blocks(Database& db) {
  create_record_blocks(db);
  RecordBlocks blocks(db);
  std::int64_t moved = 0;
  {
    // The block around these statements ends them before the table is dropped, which SQLite
    // refuses while a read of it is unfinished.
    Statement units(db, "SELECT DISTINCT data_id FROM records");
    std::vector<std::uint32_t> ids;
    while (units.step()) ids.push_back(static_cast<std::uint32_t>(units.column_int(0)));
    // Read unit by unit in the order of ids, as move() needs. A time that goes back along the way
    // closes the run there and starts another.
    Statement rows(db, "SELECT id, round_time, bytes FROM records WHERE data_id = ?1 ORDER BY id");
    for (const std::uint32_t data_id : ids) {
      rows.bind(1, std::int64_t{data_id});
      while (rows.step()) {
        blocks.move(data_id, rows.column_int(0), rows.column_int(1), rows.column_blob(2));
        ++moved;
      }
      rows.reset();
    }
  }
  // Before the drop, since until here the last run of each unit is in no table but the old one.
  blocks.end_moves();
  db.exec("DROP TABLE records");
  return moved;
}

}  // namespace ryvhost
