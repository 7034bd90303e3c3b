// The alarm states of one unit, driven by the condition reports of its
// device.
//
// An alarm is keyed by (signal key, alarm id, instance). A report whose
// condition turns false -> true raises it, true -> false clears it, and a
// repeat of the current state does nothing; an alarm never reported counts as
// clear. Each raise and clear comes back as an AlarmEvent carrying the
// report's time, level and both texts, for the caller to store and show.
// An active alarm's texts change only through update_texts(): for an alarm
// whose texts say why it is active, when that reason changes meanwhile.
//
// Reports are many and edges few, so a report that changes nothing allocates
// nothing. Threads: the host thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ryvhost/model/alarm_event.h"

namespace ryvhost {

struct AlarmReport {
  std::string_view signal_key;
  std::string_view alarm_id;
  unsigned short instance = 0;
  int level = 0;
  std::string_view first_text;
  std::string_view second_text;
  bool condition = false;
};

class AlarmTable {
 public:
  // The event that the report causes, if any.
  std::optional<AlarmEvent> report(const AlarmReport& r, std::int64_t now);
  // Marks an alarm active without an event, as restored from history.
  void restore(const AlarmEvent& raised);
  // Gives the active alarm of the report's key the report's texts, without
  // an event: it stays raised at its time and level. Whether the texts
  // changed; false for an alarm that is not active.
  bool update_texts(const AlarmReport& r);

  // The active alarms, in key order.
  std::vector<AlarmEvent> active() const;
  std::size_t active_count() const { return active_count_; }
  // Whether any alarm of this signal key is active.
  bool is_active(std::string_view signal_key) const;

 private:
  struct Key {
    std::string signal_key;
    std::string alarm_id;
    unsigned short instance;
  };
  struct KeyView {
    std::string_view signal_key;
    std::string_view alarm_id;
    unsigned short instance;
  };
  struct Less {
    using is_transparent = void;
    // Both sides as views, so that a key and a view compare with one
    // tuple type.
    template <class K>
    static std::tuple<std::string_view, std::string_view, unsigned short> view(const K& k) {
      return {k.signal_key, k.alarm_id, k.instance};
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return view(a) < view(b);
    }
  };
  struct State {
    bool active = false;
    AlarmEvent raised;  // the raise that made it active
  };

  std::map<Key, State, Less> alarms_;
  std::size_t active_count_ = 0;
};

}  // namespace ryvhost
