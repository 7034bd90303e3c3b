// `ryvhost history` and `ryvhost alarms`: what the history database holds,
// as a table, JSON or CSV.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ryvhost/app/commands.h"
#include "ryvhost/base/text_format.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/model/alarm_words.h"
#include "ryvhost/model/decoded_record.h"

namespace ryvhost {
namespace {

namespace fs = std::filesystem;

// One line of a table, or of a message on standard error. Its texts come
// from the devices, their rule files and the database: a line end or an
// escape in one is shown (visible_text), never obeyed.
void write_line(std::ostream& out, std::string_view line) { out << visible_text(line) << '\n'; }

struct Opened {
  std::unique_ptr<HistoryStore> store;
  std::vector<StoredUnit> units;  // the ones asked for
};

// Opens the database read-only and picks the units. Reports and returns
// nullopt when that is not possible.
std::optional<Opened> open_history(const ReportOptions& options) {
  fs::path db;
  try {
    if (options.db)
      db = *options.db;
    else if (const auto config = site_config_to_read(options.config))
      db = load_site_config(*config).database;
    else
      db = embedded_default_config(default_plugin_dir()).database;
  } catch (const ConfigError& e) {
    write_line(std::cerr, std::string("ryvhost: ") + e.what());
    return std::nullopt;
  }
  std::error_code ec;
  if (!fs::exists(db, ec)) {
    std::cerr << "ryvhost: no history database at " << db.string()
              << " (run `ryvhost run` first)\n";
    return std::nullopt;
  }
  Opened opened;
  try {
    opened.store = std::make_unique<HistoryStore>(db, HistoryStore::Mode::read_only);
    const std::vector<StoredUnit> all = opened.store->units();
    if (!options.unit) {
      opened.units = all;
    } else {
      for (const StoredUnit& u : all)
        if (u.name == *options.unit || std::to_string(u.data_id) == *options.unit)
          opened.units.push_back(u);
      if (opened.units.empty()) {
        write_line(std::cerr, "ryvhost: no unit \"" + *options.unit + "\" in " + db.string());
        return std::nullopt;
      }
    }
  } catch (const std::exception& e) {
    write_line(std::cerr, "ryvhost: history database " + db.string() + ": " + e.what());
    return std::nullopt;
  }
  return opened;
}

// RFC 4180: a field with a comma, quote or line end is quoted, quotes doubled.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

void write_json(std::ostream& out, const Json::Value& value) {
  out << indented_json(value) << '\n';
}

std::vector<std::string> status_keys(const DecodedRecord& d) {
  std::vector<std::string> keys;
  for (const StatusItem* s : d.status_set) keys.emplace_back(s->key);
  return keys;
}

std::string joined(const std::vector<std::string>& words, const char* between) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += between;
    text += w;
  }
  return text;
}

// The widest a history table gets, unit header lines aside.
constexpr std::size_t kTableWidth = 100;
constexpr std::size_t kIndent = 2;
constexpr std::size_t kTimeWidth = 19;  // local_time_text
constexpr std::size_t kStatusGap = 1;
constexpr std::string_view kStatusHead = "status";
// Room the status column keeps before signals are left out for it.
constexpr std::size_t kStatusRoom = 16;

// The columns of one unit's table: the round time, as many of the signals
// as fit (in catalog order, each as wide as its name, unit and the values
// shown), and the status keys set, cut with "+N" when too many for the
// room left. What did not fit is said in one line below.
class UnitTable {
 public:
  UnitTable(const RecordCatalog& catalog, const std::vector<DecodedRecord>& rows)
      : catalog_(catalog) {
    std::size_t status = kStatusHead.size();
    for (const DecodedRecord& d : rows)
      status = std::max(status, joined(status_keys(d), " ").size());
    const std::size_t room =
        kTableWidth - kIndent - kTimeWidth - kStatusGap - std::min(status, kStatusRoom);
    std::size_t used = 0;
    for (std::size_t i = 0; i < catalog.signals.size(); ++i) {
      std::size_t w = std::max(catalog.signals[i].name.size(), catalog.signals[i].unit.size());
      for (const DecodedRecord& d : rows) w = std::max(w, float_text(d.signals[i]).size());
      if (used + 1 + w > room) break;
      used += 1 + w;
      widths_.push_back(w);
    }
    status_at_ = kIndent + kTimeWidth + used + kStatusGap;
  }

  void header(std::ostream& out) const {
    std::string names = std::string(kIndent, ' ') + "round time", units;
    names.resize(kIndent + kTimeWidth, ' ');
    units.resize(kIndent + kTimeWidth, ' ');
    for (std::size_t i = 0; i < widths_.size(); ++i) {
      cell(names, catalog_.signals[i].name, widths_[i]);
      cell(units, catalog_.signals[i].unit, widths_[i]);
    }
    out << names << std::string(kStatusGap, ' ') << kStatusHead << '\n' << units << '\n';
  }

  // One record's line; returns false when its status keys were cut.
  bool row(std::ostream& out, const DecodedRecord& d) {
    std::string line = std::string(kIndent, ' ') + local_time_text(d.stamp);
    for (std::size_t i = 0; i < widths_.size(); ++i)
      cell(line, float_text(d.signals[i]), widths_[i]);
    line.resize(std::max(line.size(), status_at_ - kStatusGap), ' ');
    const std::vector<std::string> keys = status_keys(d);
    const std::size_t room = kTableWidth - std::min(kTableWidth, line.size() + kStatusGap);
    std::string status = keys.empty() ? "-" : joined(keys, " ");
    const bool cut = !keys.empty() && status.size() > room;
    // As many keys as fit beside the count of those left out.
    for (std::size_t shown = keys.size(); cut && shown-- > 0;) {
      status = joined({keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(shown)}, " ");
      status += (shown > 0 ? " +" : "+") + std::to_string(keys.size() - shown);
      if (status.size() <= room) break;
    }
    if (cut) ++cut_rows_;
    out << line << std::string(kStatusGap, ' ') << status << '\n';
    return !cut;
  }

  // The line that says what was left out or cut, when something was; once.
  void note(std::ostream& out) {
    const std::size_t left_out = catalog_.signals.size() - widths_.size();
    if ((left_out == 0 && cut_rows_ == 0) || noted_) return;
    noted_ = true;
    std::vector<std::string> parts;
    if (left_out > 0) {
      const std::string first(catalog_.signals[widths_.size()].name);
      const std::string last(catalog_.signals.back().name);
      parts.push_back("left out: " + (left_out == 1 ? first : first + ".." + last));
    }
    if (cut_rows_ > 0) parts.push_back("+N: N status keys more");
    out << "  (" << joined(parts, "; ") << "; --format csv or --format json shows all)\n";
  }

 private:
  static void cell(std::string& line, std::string_view text, std::size_t width) {
    line += ' ';
    if (text.size() < width) line.append(width - text.size(), ' ');
    line += text;
  }

  const RecordCatalog& catalog_;
  std::vector<std::size_t> widths_;  // of the signals shown, the catalog's first ones
  std::size_t status_at_ = 0;
  int cut_rows_ = 0;
  bool noted_ = false;
};

// Writes the records of `ryvhost history` in the format asked for: per unit
// blocks first, then, when following, records one at a time as they come.
class HistoryPrinter {
 public:
  HistoryPrinter(const ReportOptions& options, std::ostream& out) : options_(options), out_(out) {}

  // Before any record: the CSV header, once, when a unit's records can be
  // decoded.
  void begin(const std::vector<StoredUnit>& units) {
    if (options_.format != Format::csv) return;
    for (const StoredUnit& unit : units) {
      if (const RecordCatalog* catalog = catalog_for(unit.device_type)) {
        out_ << "unit,data_id,round_time";
        for (const SignalInfo& s : catalog->signals) out_ << ',' << s.name;
        out_ << ",status_set\n";
        return;
      }
    }
  }

  void block(const StoredUnit& unit, const std::vector<StoredRecord>& records) {
    if (options_.format != Format::table) {
      for (const StoredRecord& r : records) record(unit, r);
      return;
    }
    write_line(out_, "unit " + unit.name + " (data id " + std::to_string(unit.data_id) + ", " +
                         unit.device_type + "): " + std::to_string(records.size()) +
                         (records.size() == 1 ? " record" : " records"));
    UnitTable* table = table_for(unit, records);
    if (table != nullptr) table->header(out_);
    last_unit_ = unit.data_id;
    for (const StoredRecord& r : records) table_row(unit, table, r);
    if (table != nullptr) table->note(out_);
  }

  // One more record, as it is stored.
  void record(const StoredUnit& unit, const StoredRecord& r) {
    switch (options_.format) {
      case Format::table: {
        UnitTable* table = table_for(unit, {r});
        if (last_unit_ != unit.data_id) {
          write_line(out_, "unit " + unit.name + " (data id " + std::to_string(unit.data_id) +
                               ", " + unit.device_type + "):");
          if (table != nullptr) table->header(out_);
          last_unit_ = unit.data_id;
        }
        if (!table_row(unit, table, r) && table != nullptr) table->note(out_);
        break;
      }
      case Format::csv:
        csv_row(unit, r);
        break;
      case Format::json:
        if (options_.follow)
          out_ << json_line(json_row(unit, r)) << '\n';
        else
          json_.append(json_row(unit, r));
        break;
    }
  }

  void end() {
    if (options_.format == Format::json && !options_.follow) write_json(out_, json_);
  }

 private:
  std::optional<DecodedRecord> decoded(const StoredUnit& unit, const StoredRecord& r) const {
    const RecordCatalog* catalog = catalog_for(unit.device_type);
    return catalog != nullptr ? decode(*catalog, r.bytes) : std::nullopt;
  }

  // The unit's table, made from its first records shown; nullptr for
  // records the host cannot read.
  UnitTable* table_for(const StoredUnit& unit, const std::vector<StoredRecord>& records) {
    const RecordCatalog* catalog = catalog_for(unit.device_type);
    if (catalog == nullptr) return nullptr;
    auto at = tables_.find(unit.data_id);
    if (at == tables_.end()) {
      std::vector<DecodedRecord> rows;
      for (const StoredRecord& r : records)
        if (auto d = decode(*catalog, r.bytes)) rows.push_back(std::move(*d));
      at = tables_.emplace(unit.data_id, UnitTable(*catalog, rows)).first;
    }
    return &at->second;
  }

  // Returns false when the row's status keys were cut.
  bool table_row(const StoredUnit& unit, UnitTable* table, const StoredRecord& r) {
    const auto d = decoded(unit, r);
    if (table != nullptr && d) return table->row(out_, *d);
    write_line(out_, "  " + local_time_text(r.round_time) + "  (" + std::to_string(r.bytes.size()) +
                         " bytes" +
                         (table != nullptr ? ", not a " + unit.device_type + " record)" : ")"));
    return true;
  }

  void csv_row(const StoredUnit& unit, const StoredRecord& r) {
    const auto d = decoded(unit, r);
    if (!d) return;
    out_ << csv_field(unit.name) << ',' << unit.data_id << ',' << rfc3339_text(d->stamp);
    for (float v : d->signals) out_ << ',' << float_text(v);
    out_ << ',' << joined(status_keys(*d), " ") << '\n';
  }

  Json::Value json_row(const StoredUnit& unit, const StoredRecord& r) const {
    Json::Value row(Json::objectValue);
    row["unit"] = unit.name;
    row["data_id"] = unit.data_id;
    row["device_type"] = unit.device_type;
    row["stored_round_time"] = rfc3339_text(r.round_time);
    if (options_.raw) row["bytes"] = hex_text(r.bytes.data(), r.bytes.size());
    const RecordCatalog* catalog = catalog_for(unit.device_type);
    if (const auto d = decoded(unit, r)) {
      row["round_time"] = rfc3339_text(d->stamp);
      row["round_stamp"] = Json::Int64(d->stamp);
      Json::Value& signals = row["signals"] = Json::Value(Json::objectValue);
      for (std::size_t i = 0; i < d->signals.size(); ++i)
        signals[std::string(catalog->signals[i].name)] = float_json(d->signals[i]);
      Json::Value& set = row["status_set"] = Json::Value(Json::arrayValue);
      for (const StatusItem* s : d->status_set) {
        Json::Value& item = set.append(Json::Value(Json::objectValue));
        item["key"] = std::string(s->key);
        item["meaning"] = std::string(s->gloss);
      }
    }
    return row;
  }

  const ReportOptions& options_;
  std::ostream& out_;
  Json::Value json_{Json::arrayValue};
  std::map<std::uint32_t, UnitTable> tables_;
  std::optional<std::uint32_t> last_unit_;  // whose lines the table shows last
};

// Blocks the stop signals, so that --follow takes them as its end instead
// of dying on them, and waits for one.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // true when a stop signal came within `limit`.
  bool wait(std::chrono::milliseconds limit) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec timeout{.tv_sec = static_cast<time_t>(s.count()),
                           .tv_nsec = static_cast<long>((limit - s).count() * 1000000)};
    return ::sigtimedwait(&set_, nullptr, &timeout) > 0;
  }

 private:
  sigset_t set_;
};

constexpr auto kFollowPoll = std::chrono::milliseconds(500);
constexpr int kFollowBatch = 256;

// Prints the records stored after id `seen` as they come, until a stop
// signal. `shown` holds the ids above `seen` that were printed already.
int follow(HistoryStore& store, const ReportOptions& options, std::vector<StoredUnit> units,
           std::int64_t seen, const std::set<std::int64_t>& shown, HistoryPrinter& printer,
           std::ostream& out, StopSignals& stop) {
  const std::optional<std::uint32_t> only =
      options.unit ? std::optional(units.front().data_id) : std::nullopt;
  const auto unit_of = [&](std::uint32_t data_id) {
    for (int pass = 0; pass < 2; ++pass) {
      for (const StoredUnit& u : units)
        if (u.data_id == data_id) return u;
      if (pass == 0) units = store.units();  // one that came since
    }
    return StoredUnit{.data_id = data_id};
  };
  while (!stop.wait(kFollowPoll)) {
    if (store.last_record_id() <= seen) continue;
    for (;;) {
      const auto records = store.records_after(only, seen, kFollowBatch);
      for (const StoredRecord& r : records)
        if (!shown.contains(r.id) && (!options.since || r.round_time >= *options.since))
          printer.record(unit_of(r.data_id), r);
      if (!records.empty()) seen = records.back().id;
      if (records.size() < static_cast<std::size_t>(kFollowBatch)) break;
    }
    out.flush();
    if (!out) return 1;
  }
  return 0;
}

}  // namespace

int history_command(const ReportOptions& options, std::ostream& out) {
  if (options.since && options.until && *options.since > *options.until) {
    std::cerr << "ryvhost: history: --since " << rfc3339_text(*options.since)
              << " is after --until " << rfc3339_text(*options.until) << '\n';
    return 2;
  }
  std::optional<StopSignals> stop;
  if (options.follow) stop.emplace();  // before anything, so a stop is never lost
  auto opened = open_history(options);
  if (!opened) return 2;
  HistoryPrinter printer(options, out);
  std::int64_t seen = 0;
  std::set<std::int64_t> shown;  // of the ids above `seen`
  try {
    // Taken first: what is stored while the blocks are read is followed
    // from here, and what of it the blocks showed is not shown twice.
    if (options.follow) seen = opened->store->last_record_id();
    printer.begin(opened->units);
    for (const StoredUnit& unit : opened->units) {
      const auto records =
          options.since || options.until
              ? opened->store->records_between(
                    unit.data_id, options.since.value_or(std::numeric_limits<std::int64_t>::min()),
                    options.until.value_or(std::numeric_limits<std::int64_t>::max()), 1,
                    options.count)
              : opened->store->last_records(unit.data_id, options.count);
      for (const StoredRecord& r : records)
        if (r.id > seen) shown.insert(r.id);
      printer.block(unit, records);
    }
    printer.end();
    if (!options.follow) return 0;
    out.flush();
    return follow(*opened->store, options, opened->units, seen, shown, printer, out, *stop);
  } catch (const std::exception& e) {
    std::cerr << "ryvhost: history: " << e.what() << '\n';
    return 2;
  }
}

namespace {

// The event object every outlet gives, with the unit's data id; an
// active alarm as the JSON API lists it.
Json::Value event_json(const StoredAlarmEvent& e) {
  Json::Value row = alarm_event_json(e);
  row["data_id"] = e.data_id;
  return row;
}

Json::Value active_json(const StoredAlarmEvent& e) {
  Json::Value row = active_alarm_json(e.unit, e.device_type, e.event);
  row["data_id"] = e.data_id;
  return row;
}

void event_line(std::ostream& out, const StoredAlarmEvent& e) {
  const char* word = event_word(e.event.kind);
  std::string line = "  " + local_time_text(e.event.time) + "  " + e.unit + "  " + word +
                     (e.event.kind == AlarmEvent::Kind::raise ? "   " : "  ") +
                     alarm_name(e.device_type, e.event) + " (" + alarm_codes(e.event) +
                     "): " + e.event.first_text + " / " + e.event.second_text;
  write_line(out, line);
}

// The columns are the event object's members, in its order.
constexpr const char* kEventCsvHeader =
    "list,id,unit,data_id,event,time,time_unix,key,name,alarm_id,instance,level,first_text,"
    "second_text\n";

void event_csv(std::ostream& out, const char* list, const StoredAlarmEvent& e) {
  out << list << ',' << e.id << ',' << csv_field(e.unit) << ',' << e.data_id << ','
      << event_word(e.event.kind) << ',' << rfc3339_text(e.event.time) << ',' << e.event.time << ','
      << csv_field(e.event.signal_key) << ',' << csv_field(alarm_name(e.device_type, e.event))
      << ',' << csv_field(e.event.alarm_id) << ',' << e.event.instance << ',' << e.event.level
      << ',' << csv_field(e.event.first_text) << ',' << csv_field(e.event.second_text) << '\n';
}

}  // namespace

int alarms_command(const ReportOptions& options, std::ostream& out) {
  auto opened = open_history(options);
  if (!opened) return 2;
  std::vector<StoredAlarmEvent> active, events;
  try {
    const bool all = !options.unit;
    if (all) {
      active = opened->store->active_alarms(std::nullopt);
      events = opened->store->alarm_events(std::nullopt, options.count);
    } else {
      const std::uint32_t id = opened->units.front().data_id;
      active = opened->store->active_alarms(id);
      events = opened->store->alarm_events(id, options.count);
    }
  } catch (const std::exception& e) {
    std::cerr << "ryvhost: alarms: " << e.what() << '\n';
    return 2;
  }
  switch (options.format) {
    case Format::table:
      out << "active alarms: " << active.size() << '\n';
      for (const auto& e : active) event_line(out, e);
      out << "event log (last " << events.size() << "):\n";
      for (const auto& e : events) event_line(out, e);
      break;
    case Format::csv:
      out << kEventCsvHeader;
      for (const auto& e : active) event_csv(out, "active", e);
      for (const auto& e : events) event_csv(out, "log", e);
      break;
    case Format::json: {
      Json::Value doc(Json::objectValue);
      Json::Value& a = doc["active"] = Json::Value(Json::arrayValue);
      for (const auto& e : active) a.append(active_json(e));
      Json::Value& l = doc["events"] = Json::Value(Json::arrayValue);
      for (const auto& e : events) l.append(event_json(e));
      // Compact, as the JSON API answers.
      out << json_line(doc) << '\n';
      break;
    }
  }
  return 0;
}

}  // namespace ryvhost
