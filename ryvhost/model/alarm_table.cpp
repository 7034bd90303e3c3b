#include "ryvhost/model/alarm_table.h"

namespace ryvhost {

std::optional<AlarmEvent> AlarmTable::report(const AlarmReport& r, std::int64_t now) {
  const KeyView key{r.signal_key, r.alarm_id, r.instance};
  auto it = alarms_.find(key);
  const bool was_active = it != alarms_.end() && it->second.active;
  if (was_active == r.condition) return std::nullopt;

  AlarmEvent event{.kind = r.condition ? AlarmEvent::Kind::raise : AlarmEvent::Kind::clear,
                   .time = now,
                   .signal_key = std::string(r.signal_key),
                   .alarm_id = std::string(r.alarm_id),
                   .instance = r.instance,
                   .level = r.level,
                   .first_text = std::string(r.first_text),
                   .second_text = std::string(r.second_text)};
  if (it == alarms_.end())
    it = alarms_.emplace(Key{event.signal_key, event.alarm_id, r.instance}, State{}).first;
  it->second.active = r.condition;
  if (r.condition) {
    it->second.raised = event;
    ++active_count_;
  } else {
    --active_count_;
  }
  return event;
}

void AlarmTable::restore(const AlarmEvent& raised) {
  auto it = alarms_.try_emplace(Key{raised.signal_key, raised.alarm_id, raised.instance}).first;
  if (!it->second.active) ++active_count_;
  it->second.active = true;
  it->second.raised = raised;
}

bool AlarmTable::update_texts(const AlarmReport& r) {
  const auto it = alarms_.find(KeyView{r.signal_key, r.alarm_id, r.instance});
  if (it == alarms_.end() || !it->second.active) return false;
  AlarmEvent& shown = it->second.raised;
  if (shown.first_text == r.first_text && shown.second_text == r.second_text) return false;
  shown.first_text = r.first_text;
  shown.second_text = r.second_text;
  return true;
}

std::vector<AlarmEvent> AlarmTable::active() const {
  std::vector<AlarmEvent> list;
  list.reserve(active_count_);
  for (const auto& [key, state] : alarms_)
    if (state.active) list.push_back(state.raised);
  return list;
}

bool AlarmTable::is_active(std::string_view signal_key) const {
  for (auto it = alarms_.lower_bound(KeyView{signal_key, {}, 0});
       it != alarms_.end() && it->first.signal_key == signal_key; ++it)
    if (it->second.active) return true;
  return false;
}

}  // namespace ryvhost
