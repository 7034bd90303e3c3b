// What schema2.db.zst holds, made again from the series and seeds it was
// written from: the maker (make_schema2_fixture.cpp) wrote these rounds in
// this order, and the fixture's test (history_fixture_test.cpp) expects
// them back. Changing anything here means making the file again with the
// maker, which only compiles against a schema-2 store.
//
// Two units. ups-1 (data id 1) rounds every 5 s, realistic records; after
// its 400th round the wall clock steps back by 100 s, so that its round
// times repeat a stretch they already had. ups-2 (data id 7) rounds every
// 10 s from the same second, distinct records, between ups-1's rounds.
// Alarm events (raises and clears, texts beyond ASCII), analog checks and
// reports, and the MQTT outbox's mark, each in the round that wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line/le_bytes.h"
#include "nxr/nxr_data.h"
#include "ryvhost/history/history_store.h"
#include "ryvhost/model/alarm_event.h"
#include "testing/record_series.h"

namespace ryvhost::schema2_fixture {

struct FixtureUnit {
  std::uint32_t data_id;
  const char* name;
  const char* device_type;
};
inline constexpr FixtureUnit kUnits[] = {{1, "ups-1", "nxr"}, {7, "ups-2", "nxr"}};

inline constexpr std::int64_t kFirstTime = 1790000000;
inline constexpr int kUnit1Rounds = 600;
inline constexpr std::int64_t kUnit1Every = 5;
inline constexpr int kRoundsBeforeClockStep = 400;
inline constexpr std::int64_t kClockStepBack = 100;
inline constexpr int kUnit7Rounds = 300;
inline constexpr std::int64_t kUnit7Every = 10;
inline constexpr const char* kOutbox = "mqtt";

struct Analog {
  HistoryStore::AnalogKind kind;
  std::string key;
  std::string name;
  double value;
  int level;
};

// One round of one unit: its record, then what the round raised or
// cleared and checked, then the outbox's mark when it moved; one commit.
struct Round {
  std::uint32_t data_id = 0;
  int index = 0;  // the unit's own count of rounds, from 0
  std::int64_t round_time = 0;
  std::vector<unsigned char> bytes;
  std::vector<AlarmEvent> alarms;
  std::vector<Analog> analogs;
  std::optional<std::int64_t> outbox_mark;
};

struct ScriptedAlarm {
  std::uint32_t data_id;
  int round;
  AlarmEvent::Kind kind;
  const char* signal_key;
  const char* alarm_id;
  unsigned short instance;
  int level;
  const char* first_text;
  const char* second_text;
};

using Kind = AlarmEvent::Kind;
// Active at the end: BATT-TEMP and OUT-OVERLOAD of ups-1, BYP-FAIL of ups-2.
inline const ScriptedAlarm kAlarms[] = {
    {1, 10, Kind::raise, "ups.input.voltage", "IN-VOLT-LOW", 1, 2, "Eingangsspannung zu niedrig",
     "Tension d'entrée basse"},
    {7, 30, Kind::raise, "ups.bypass", "BYP-FAIL", 1, 1, "Bypass außer Betrieb", ""},
    {1, 50, Kind::clear, "ups.input.voltage", "IN-VOLT-LOW", 1, 2, "Eingangsspannung zu niedrig",
     "Tension d'entrée basse"},
    {7, 90, Kind::clear, "ups.bypass", "BYP-FAIL", 1, 1, "Bypass außer Betrieb", ""},
    {1, 120, Kind::raise, "ups.battery.temperature", "BATT-TEMP", 1, 3, "Batterie über 40 °C",
     "Température batterie élevée"},
    {7, 200, Kind::raise, "ups.bypass", "BYP-FAIL", 1, 1, "Bypass außer Betrieb", ""},
    // Across the clock step: the clear's time is before the raise's.
    {1, 398, Kind::raise, kLinkAlarmKey.data(), kLinkAlarmId.data(), kLinkAlarmInstance,
     kLinkAlarmLevel, "Keine Antwort der Einheit", ""},
    {1, 402, Kind::clear, kLinkAlarmKey.data(), kLinkAlarmId.data(), kLinkAlarmInstance,
     kLinkAlarmLevel, "Keine Antwort der Einheit", ""},
    {1, 500, Kind::raise, "ups.output.load", "OUT-OVERLOAD", 2, 2, "Überlast Ausgang 2", "110 %"},
};

// The rounds in the order the host wrote them.
inline std::vector<Round> rounds() {
  ryv::testing::RecordSeries unit1(ryv::testing::RecordSeriesKind::realistic, 1, kFirstTime,
                                   kUnit1Every, 1);
  ryv::testing::RecordSeries unit7(ryv::testing::RecordSeriesKind::distinct, 7, kFirstTime,
                                   kUnit7Every, 7);
  std::vector<Round> out;
  std::int64_t events = 0;
  const auto add = [&](std::uint32_t data_id, int index, ryv::testing::SeriesRecord record) {
    Round round;
    round.data_id = data_id;
    round.index = index;
    round.round_time = record.round_time;
    round.bytes = std::move(record.bytes);
    for (const ScriptedAlarm& a : kAlarms) {
      if (a.data_id != data_id || a.round != index) continue;
      round.alarms.push_back(AlarmEvent{a.kind, round.round_time, a.signal_key, a.alarm_id,
                                        a.instance, a.level, a.first_text, a.second_text});
    }
    events += static_cast<std::int64_t>(round.alarms.size());
    if (index % 50 == 25)
      round.analogs.push_back({HistoryStore::AnalogKind::check, "IN-VOLT-LOW", "Eingang L1",
                               220.0 + index % 7 * 0.1, index % 3});
    if (index % 100 == 0)
      round.analogs.push_back(
          {HistoryStore::AnalogKind::report, "ups.output.current", "", 12.4 + index / 100, 0});
    // The outbox confirms what was sent up to now, now and then; the last
    // event is after its last mark, still to send.
    if (data_id == 1 && index % 200 == 99) round.outbox_mark = events;
    out.push_back(std::move(round));
  };
  for (int i = 0; i < kUnit1Rounds; ++i) {
    ryv::testing::SeriesRecord record = unit1.next();
    if (i >= kRoundsBeforeClockStep) {
      // The clock the host stamps its rounds with stepped back.
      record.round_time -= kClockStepBack;
      ryv::put_le(record.bytes.data() + offsetof(NXR_Data_t, round_stamp),
                  static_cast<std::uint64_t>(record.round_time), sizeof(NXR_Data_t::round_stamp));
    }
    add(1, i, std::move(record));
    if (i % 2 == 1 && i / 2 < kUnit7Rounds) add(7, i / 2, unit7.next());
  }
  return out;
}

}  // namespace ryvhost::schema2_fixture
