// The host's output when standard output is not a terminal: one line per
// completed round (with the unit's signals as its device answers them), one
// per restored record and one per alarm event.
//
//   2025-03-01 14:05:09 ups-1 round 3: in_va=220.1V in_vb=220.3V ... dc_v2=270V
//   2025-03-01 14:01:10 ups-1 restored: in_va=220.1V ...   (time of the stored round)
//   2025-03-01 14:05:10 ups-1 alarm raised NXR_2 2A2417001/1 level 1: 输出电源中断告警 /
//   主路电压异常
//
// A refused query shows the device's refusal: in_va=?(数据已超时). A control
// character in a text is written as a visible escape (\n, \x1b: see
// visible_text), so that every line is one line and commands no terminal.
// Threads: the host thread only.
#pragma once

#include <cstdio>
#include <string>

#include "ryvhost/model/unit_state.h"

namespace ryvhost {

class TextOutput : public UnitObserver {
 public:
  // REQUIRES: `out` stays open while this object lives. The lines wait in
  // the stream's buffer until flush(): the host flushes once per turn of
  // its loop, after the history's commit, so that a round shown is stored
  // and a turn of many units costs one write. The devices' own lines are
  // not among them: they go to the device log (device_log.h).
  // Without `rounds`, only the events: alarms and restored records (the
  // journal's choice; rounds stay in the history).
  explicit TextOutput(std::FILE* out, bool rounds = true) : out_(out), rounds_(rounds) {}
  void flush();

  void on_alarm(const UnitState& unit, const AlarmEvent& event) override;
  void on_round(const UnitState& unit, SignalReader& signals) override;
  void on_restored(const UnitState& unit, SignalReader& signals) override;

 private:
  void begin(std::int64_t time, const UnitState& unit, const char* what);
  void emit();

  std::FILE* out_;
  bool rounds_;
  std::string line_;   // reused: no allocation per round once grown
  std::string shown_;  // line_ as it is written, reused as well
};

// " in_va=220.1V ..." for every catalogued signal of the unit's type.
void append_signal_readings(std::string& line, const UnitState& unit, SignalReader& signals);
// "NXR_2 2A2417001/1 level 1: <first text> / <second text>"
void append_alarm(std::string& line, const AlarmEvent& event);

}  // namespace ryvhost
