// `ryvhost history` and `ryvhost alarms`: what the history database holds,
// as a table, JSON or CSV.
#include <cstdio>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ryvhost/commands.h"
#include "ryvhost/history_store.h"
#include "ryvhost/record_catalog.h"
#include "ryvhost/site_config.h"
#include "ryvhost/text_format.h"

namespace ryvhost {
namespace {

namespace fs = std::filesystem;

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
    else if (options.config)
      db = load_site_config(*options.config).database;
    else
      db = embedded_default_config(default_plugin_dir()).database;
  } catch (const ConfigError& e) {
    std::cerr << "ryvhost: " << e.what() << '\n';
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
        std::cerr << "ryvhost: no unit \"" << *options.unit << "\" in " << db.string() << '\n';
        return std::nullopt;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "ryvhost: history database " << db.string() << ": " << e.what() << '\n';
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
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  builder["precision"] = 9;
  builder["precisionType"] = "significant";
  std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter())->write(value, &out);
  out << '\n';
}

std::string status_keys(const DecodedRecord& d) {
  std::string keys;
  for (const StatusItem* s : d.status_set) {
    if (!keys.empty()) keys += ' ';
    keys += s->key;
  }
  return keys;
}

}  // namespace

int history_command(const ReportOptions& options, std::ostream& out) {
  auto opened = open_history(options);
  if (!opened) return 2;
  Json::Value json(Json::arrayValue);
  bool csv_header_done = false;
  try {
    for (const StoredUnit& unit : opened->units) {
      const RecordCatalog* catalog = catalog_for(unit.device_type);
      const auto records = opened->store->last_records(unit.data_id, options.count);
      if (options.format == Format::table) {
        out << "unit " << unit.name << " (data id " << unit.data_id << ", " << unit.device_type
            << "): " << records.size() << (records.size() == 1 ? " record" : " records") << '\n';
        if (catalog == nullptr) {
          for (const StoredRecord& r : records)
            out << "  " << local_time_text(r.round_time) << "  " << r.bytes.size() << " bytes\n";
          continue;
        }
        char cell[64];
        out << "  round time         ";
        for (const SignalInfo& s : catalog->signals) {
          const std::string head = std::string(s.name) + "/" + std::string(s.unit);
          std::snprintf(cell, sizeof cell, " %9s", head.c_str());
          out << cell;
        }
        out << "  status set\n";
        for (const StoredRecord& r : records) {
          const auto d = decode(*catalog, r.bytes);
          if (!d) {
            out << "  " << local_time_text(r.round_time) << "  (" << r.bytes.size()
                << " bytes, not a " << unit.device_type << " record)\n";
            continue;
          }
          out << "  " << local_time_text(d->stamp);
          for (float v : d->signals) {
            std::snprintf(cell, sizeof cell, " %9s", float_text(v).c_str());
            out << cell;
          }
          const std::string keys = status_keys(*d);
          out << "  " << (keys.empty() ? "-" : keys) << '\n';
        }
      } else if (options.format == Format::csv) {
        if (!csv_header_done && catalog != nullptr) {
          out << "unit,data_id,round_time";
          for (const SignalInfo& s : catalog->signals) out << ',' << s.name;
          out << ",status_set\n";
          csv_header_done = true;
        }
        for (const StoredRecord& r : records) {
          const auto d = catalog != nullptr ? decode(*catalog, r.bytes) : std::nullopt;
          if (!d) continue;
          out << csv_field(unit.name) << ',' << unit.data_id << ',' << local_time_text(d->stamp);
          for (float v : d->signals) out << ',' << float_text(v);
          out << ',' << status_keys(*d) << '\n';
        }
      } else {
        for (const StoredRecord& r : records) {
          Json::Value row(Json::objectValue);
          row["unit"] = unit.name;
          row["data_id"] = unit.data_id;
          row["device_type"] = unit.device_type;
          row["stored_round_time"] = local_time_text(r.round_time);
          row["bytes"] = hex_text(r.bytes.data(), r.bytes.size());
          const auto d = catalog != nullptr ? decode(*catalog, r.bytes) : std::nullopt;
          if (d) {
            row["round_time"] = local_time_text(d->stamp);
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
          json.append(row);
        }
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "ryvhost: history: " << e.what() << '\n';
    return 2;
  }
  if (options.format == Format::json) write_json(out, json);
  return 0;
}

namespace {

Json::Value event_json(const StoredAlarmEvent& e) {
  Json::Value row(Json::objectValue);
  row["unit"] = e.unit;
  row["data_id"] = e.data_id;
  row["time"] = local_time_text(e.event.time);
  row["event"] = to_string(e.event.kind);
  row["signal_key"] = e.event.signal_key;
  row["alarm_id"] = e.event.alarm_id;
  row["instance"] = e.event.instance;
  row["level"] = e.event.level;
  row["first_text"] = e.event.first_text;
  row["second_text"] = e.event.second_text;
  return row;
}

void event_line(std::ostream& out, const StoredAlarmEvent& e) {
  out << "  " << local_time_text(e.event.time) << "  " << e.unit << "  "
      << (e.event.kind == AlarmEvent::Kind::raise ? "raised " : "cleared") << "  "
      << e.event.signal_key << ' ' << e.event.alarm_id << '/' << e.event.instance << " level "
      << e.event.level << ": " << e.event.first_text << " / " << e.event.second_text << '\n';
}

void event_csv(std::ostream& out, const char* list, const StoredAlarmEvent& e) {
  out << list << ',' << csv_field(e.unit) << ',' << e.data_id << ','
      << local_time_text(e.event.time) << ',' << to_string(e.event.kind) << ','
      << csv_field(e.event.signal_key) << ',' << csv_field(e.event.alarm_id) << ','
      << e.event.instance << ',' << e.event.level << ',' << csv_field(e.event.first_text) << ','
      << csv_field(e.event.second_text) << '\n';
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
      out << "list,unit,data_id,time,event,signal_key,alarm_id,instance,level,first_text,"
             "second_text\n";
      for (const auto& e : active) event_csv(out, "active", e);
      for (const auto& e : events) event_csv(out, "log", e);
      break;
    case Format::json: {
      Json::Value doc(Json::objectValue);
      Json::Value& a = doc["active"] = Json::Value(Json::arrayValue);
      for (const auto& e : active) a.append(event_json(e));
      Json::Value& l = doc["events"] = Json::Value(Json::arrayValue);
      for (const auto& e : events) l.append(event_json(e));
      write_json(out, doc);
      break;
    }
  }
  return 0;
}

}  // namespace ryvhost
