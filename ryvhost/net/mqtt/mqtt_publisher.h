// Publishing the units to an MQTT broker (libmosquitto), from the host's
// loop: the client's socket is a Pollable, its keep-alive and reconnects
// are deadlines, nothing waits for the broker.
//
// Alarm events go out at QoS 1 from an outbox that is the history's own
// alarm log: an event is published once its round is committed, and the
// outbox's mark (kept in the same database) moves past it only when the
// broker has acknowledged it and every event before it. After a broker
// outage or a host restart publishing starts again after the mark, in
// order, so every raise and clear reaches the broker at least once. On
// first use the mark starts at the newest event stored: older history is
// not sent. At most kWindow events are unacknowledged at once. The outbox is
// read by the history reader, off the loop, and so sees only what is
// committed.
//
// A message the client library refuses (a topic or payload it does not
// take) is skipped, never retried: the first refusal of each topic and
// reason is logged, every one counted (refused_publishes, in the metrics).
// A refused alarm event stays in the history and the mark passes it, so
// that the events behind it go out.
//
// State is latest-only: each completed round's state is published
// retained; while the broker is away only the last one waits. Units'
// availability follows their links; the host's own availability topic is
// the client's last will. The broker lost and back are logged once each;
// reconnects back off from 1 s to 30 s. The broker's name is looked up off
// the loop (line/name_lookup.h): a resolver that never answers holds
// nothing, and a name that does not resolve is a lost broker.
//
// With Home Assistant discovery on, the host reads once, after its first
// connection, the discovery messages the broker keeps retained, for
// kSweepWindow after the broker took the subscription; those this host made
// and makes no longer (a unit or a signal no longer configured) it clears
// with an empty retained message. The broker is asked, not a record of our
// own: it holds what is really announced, whatever host wrote it and
// whatever became of the history since; what has not come in the window is
// left for the next start. The window is on the loop's deadlines and holds
// nothing.
//
// Threads: the host thread; the outbox's reads on the history reader's
// (with copies of where to read from).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/history/history_access.h"
#include "ryvhost/net/live_units.h"

struct mosquitto;
struct mosquitto_message;

namespace ryvhost {

class MqttPublisher : public Pollable, public UnitObserver {
 public:
  static constexpr std::size_t kWindow = 20;
  static constexpr const char* kOutbox = "mqtt";
  static constexpr std::chrono::seconds kSweepWindow{2};

  // REQUIRES: everything outlives the publisher; `live` is an observer of
  // the units ahead of this one.
  MqttPublisher(const MqttConfig& config, const LiveUnits& live, HistoryMarks& history,
                HistoryReads& reader, EventLoop& loop, HostLog& log);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Connects for the first time. Call once the units are attached to `live`.
  void start(Clock::time_point now);
  // After the history committed a turn: events it stored may go out.
  void after_commit();
  // Says offline for the host and every unit, and disconnects, within
  // `limit`.
  void finish(std::chrono::milliseconds limit);

  int fd() const override;
  bool wants_write() const override;
  void on_readable(Clock::time_point now, bool hung_up) override;
  void on_writable(Clock::time_point now) override;
  std::optional<Clock::time_point> deadline() const override;
  void on_deadline(Clock::time_point now) override;

  void on_round(const UnitState& unit, SignalReader& signals) override;
  void on_changed(const UnitState& unit) override;
  void on_alarm(const UnitState& unit, const AlarmEvent& event) override;

  // Messages the client library refused since start.
  std::uint64_t refused_publishes() const { return refused_publishes_; }

 private:
  static void connected_cb(mosquitto*, void* self, int rc);
  static void disconnected_cb(mosquitto*, void* self, int rc);
  static void published_cb(mosquitto*, void* self, int mid);
  static void subscribed_cb(mosquitto*, void* self, int mid, int, const int*);
  static void message_cb(mosquitto*, void* self, const mosquitto_message* message);
  void connected(int rc);
  void lost(const std::string& why, Clock::time_point now);
  void acknowledged(int mid);
  void connect(Clock::time_point now);
  // Whether the message was queued; false: refused and skipped. `unit`
  // names whose message it is, for the log; empty for the host's own.
  bool publish(const std::string& topic, const std::string& payload, int qos, bool retain,
               std::string_view unit, int* mid = nullptr);
  void refused(const std::string& topic, std::string_view unit, int rc);
  void advance_mark();
  void publish_unit(const UnitState& unit);
  void announce();
  void end_sweep();
  void send_outbox();
  void outbox_read(const std::vector<StoredAlarmEvent>& events, std::int64_t after,
                   std::size_t room);

  const MqttConfig& config_;
  const LiveUnits& live_;
  HistoryMarks& history_;
  HistoryReads& reader_;
  EventLoop& loop_;
  HostLog& log_;
  mosquitto* client_ = nullptr;
  std::string broker_;  // as logged: HOST:PORT
  bool started_ = false;
  bool connected_ = false;
  bool socket_open_ = false;  // connecting or connected
  bool lost_logged_ = false;  // since the broker was last there
  bool ever_connected_ = false;
  std::chrono::seconds backoff_{1};
  Clock::time_point reconnect_at_{};
  Clock::time_point next_misc_{};
  std::int64_t mark_ = 0;         // every event up to this id is acknowledged
  std::int64_t last_queued_ = 0;  // the newest event published on this connection
  // Stored events may wait that were not read yet: the outbox is read only
  // then, not every turn.
  bool outbox_behind_ = true;
  bool outbox_reading_ = false;           // a read of it under way
  bool alarm_uncommitted_ = false;        // an event stored since the last commit
  std::map<std::int64_t, bool> pending_;  // event id -> acknowledged
  std::map<int, std::int64_t> event_of_mid_;
  int finish_mid_ = 0;  // the host's "offline" at the end, until acknowledged
  std::map<const UnitState*, std::string> availability_;  // as last published
  std::uint64_t refused_publishes_ = 0;
  std::set<std::pair<std::string, int>> refusals_logged_;  // topic, return code
  // The sweep of discovery messages no longer made: done once per run.
  std::set<std::string> announced_;  // the discovery topics published now
  bool sweep_done_ = false;
  std::optional<int> sweep_subscription_;         // its mid, until the broker took it
  std::optional<Clock::time_point> sweep_until_;  // while reading what is retained
  std::map<std::string, std::string> stale_;      // retained topic to clear -> its unit
};

}  // namespace ryvhost
