// Test fixture: a history left by an earlier host, with a unit's alarm
// events still waiting in the MQTT outbox.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>

#include "ryvhost/history/history_store.h"
#include "ryvhost/net/mqtt/mqtt_publisher.h"

namespace ryvhost::testing {

// Writes `count` events of unit `data_id` named `name` into `database`,
// raise and clear in turn, an hour old (within the retention), every one
// still to be published.
inline void save_unsent_events(const std::filesystem::path& database, std::uint32_t data_id,
                               const std::string& name, int count) {
  HistoryStore store(database, HistoryStore::Mode::read_write);
  store.register_unit(data_id, name, "nxr");
  const std::int64_t an_hour_ago = std::time(nullptr) - 3600;
  for (int i = 0; i < count; ++i)
    store.save_alarm_event(data_id,
                           {.kind = i % 2 == 0 ? AlarmEvent::Kind::raise : AlarmEvent::Kind::clear,
                            .time = an_hour_ago,
                            .signal_key = "NXR_2",
                            .alarm_id = "2A2417001",
                            .instance = 1,
                            .level = 1,
                            .first_text = "输出电源中断告警",
                            .second_text = "主路电压异常"});
  store.set_outbox_mark(MqttPublisher::kOutbox, 0);
  store.commit();
}

}  // namespace ryvhost::testing
