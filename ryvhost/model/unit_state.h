// What the host knows about one unit while it runs: identity, link and
// round state, the alarm table. Written by the unit's services and the loop,
// read by the screen and the line output.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "host/pmbus_protocol.h"
#include "ryvhost/model/alarm_table.h"

namespace ryvhost {

// A signal query answered by a device: the value, or the device's refusal.
struct SignalReading {
  bool ok = false;
  float value = 0.0F;
  std::string refusal;  // what the device said, when !ok
};

// Asks a unit's device for a named signal (Get_Value) on the host's
// behalf; an unexpected exception marks the unit failed.
class SignalReader {
 public:
  virtual ~SignalReader() = default;
  virtual SignalReading read(const std::string& name) = 0;
};

struct UnitState {
  std::string name;
  std::uint32_t data_id = 0;
  std::string device_type;

  enum class Link { unknown, up, down };
  Link link = Link::unknown;
  std::string link_problem;  // why the last round failed, while the link is down
  int failed_streak = 0;     // failed rounds since the last completed one

  bool failed = false;  // the device threw; it gets no further calls
  std::string failure;  // operation and cause

  bool in_round = false;
  int exchanges = 0;             // commands sent in the current round
  int exchanges_last_round = 0;  // in the last completed one
  std::uint64_t rounds_completed = 0;
  std::uint64_t rounds_ended = 0;    // completed or failed
  std::int64_t last_round_time = 0;  // Unix seconds of the last completed round
  // On the host's steady clock: when the current or last round began, when
  // the last one of this run completed (the epoch: none yet) and how long
  // it took; what says whether the unit's data are fresh.
  std::chrono::steady_clock::time_point round_began{};
  std::chrono::steady_clock::time_point last_completed{};
  std::chrono::steady_clock::duration last_round_took{};
  PMBusProtocol::Counters line{};  // what the unit's line carried, as of the last call
  bool restored = false;           // the record came from history, no round yet

  AlarmTable alarms;
};

// Someone who shows or keeps what the units do: the screen, the line
// output. Every member runs on the host thread, never inside a device call
// except on_record and on_alarm, which must not call the device.
class UnitObserver {
 public:
  virtual ~UnitObserver() = default;
  // A record published by the device (SendSP).
  virtual void on_record(const UnitState& /*unit*/, int /*publish_id*/,
                         const unsigned char* /*bytes*/, std::size_t /*n*/) {}
  virtual void on_alarm(const UnitState& /*unit*/, const AlarmEvent& /*event*/) {}
  // After a completed round or a restore, outside any device call.
  virtual void on_round(const UnitState& /*unit*/, SignalReader& /*signals*/) {}
  virtual void on_restored(const UnitState& /*unit*/, SignalReader& /*signals*/) {}
  virtual void on_changed(const UnitState& /*unit*/) {}
};

}  // namespace ryvhost
