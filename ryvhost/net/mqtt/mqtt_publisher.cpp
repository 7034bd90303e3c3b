#include "ryvhost/net/mqtt/mqtt_publisher.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "line/name_lookup.h"
#include "ryvhost/net/mqtt/mqtt_payloads.h"

namespace ryvhost {
namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr auto kMiscEvery = std::chrono::seconds(1);
constexpr auto kLongestBackoff = std::chrono::seconds(30);
// How often a connect waits to see if the broker's name has been found.
constexpr auto kLookupPoll = std::chrono::milliseconds(20);

// The discovery filters as libmosquitto takes a list of them.
class DiscoveryFilters {
 public:
  DiscoveryFilters() : filters_(discovery_filters()) {
    for (std::string& f : filters_) texts_.push_back(f.data());
  }
  int count() const { return static_cast<int>(texts_.size()); }
  char* const* texts() const { return texts_.data(); }

 private:
  std::vector<std::string> filters_;
  std::vector<char*> texts_;
};

struct LibraryUse {
  LibraryUse() { mosquitto_lib_init(); }
};

}  // namespace

MqttPublisher::MqttPublisher(const MqttConfig& config, const LiveUnits& live, HistoryMarks& history,
                             HistoryReads& reader, EventLoop& loop, HostLog& log)
    : config_(config), live_(live), history_(history), reader_(reader), loop_(loop), log_(log) {
  static LibraryUse library;
  broker_ = config.host + ":" + std::to_string(config.port);
  client_ = mosquitto_new(config.client_id.c_str(), true, this);
  if (client_ == nullptr) throw std::runtime_error("MQTT: cannot make a client");
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(client_, &MqttPublisher::connected_cb);
  mosquitto_disconnect_callback_set(client_, &MqttPublisher::disconnected_cb);
  mosquitto_publish_callback_set(client_, &MqttPublisher::published_cb);
  mosquitto_subscribe_callback_set(client_, &MqttPublisher::subscribed_cb);
  mosquitto_message_callback_set(client_, &MqttPublisher::message_cb);
  mosquitto_max_inflight_messages_set(client_, static_cast<unsigned>(kWindow) + 10);
  const std::string will = host_availability_topic(config.topic_prefix);
  mosquitto_will_set(client_, will.c_str(), 7, "offline", 1, true);
  if (!config.username.empty())
    mosquitto_username_pw_set(client_, config.username.c_str(),
                              config.password.empty() ? nullptr : config.password.c_str());
  if (config.tls &&
      mosquitto_tls_set(client_, config.ca_file.empty() ? nullptr : config.ca_file.c_str(),
                        config.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr,
                        nullptr) != MOSQ_ERR_SUCCESS)
    throw std::runtime_error("MQTT: cannot set up TLS with " + config.ca_file.string());
}

MqttPublisher::~MqttPublisher() {
  loop_.remove(*this);
  mosquitto_destroy(client_);
}

void MqttPublisher::start(Clock::time_point now) {
  std::optional<std::int64_t> mark;
  history_.query_now([&](HistoryQueries& store) {
    mark = store.outbox_mark(kOutbox);
    mark_ = mark ? *mark : store.last_event_id();
  });
  if (!mark) history_.save_outbox_mark(kOutbox, mark_);  // from now on
  last_queued_ = mark_;
  started_ = true;
  loop_.add(*this);
  connect(now);
}

void MqttPublisher::connect(Clock::time_point now) {
  // The name is looked up off the loop; libmosquitto would look it up on it,
  // at every reconnect. It gets the address, or with TLS the name it checks
  // the broker's certificate against, once the name is known to resolve.
  const ryv::line::NameAnswer found =
      ryv::line::NameLookups::find(config_.host, std::to_string(config_.port));
  if (found.state == ryv::line::NameAnswer::State::kPending) {
    reconnect_at_ = now + kLookupPoll;
    loop_.refresh(*this);
    return;
  }
  if (found.state == ryv::line::NameAnswer::State::kFailed) {
    lost(found.error, now);
    return;
  }
  const std::string address = config_.tls ? config_.host : ryv::line::numeric_host(found);
  const int rc = mosquitto_connect_async(client_, address.c_str(), config_.port, kKeepAliveSeconds);
  if (rc != MOSQ_ERR_SUCCESS) {
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), now);
    return;
  }
  socket_open_ = true;
  next_misc_ = now + kMiscEvery;
  loop_.refresh(*this);
}

int MqttPublisher::fd() const { return socket_open_ ? mosquitto_socket(client_) : -1; }

bool MqttPublisher::wants_write() const { return socket_open_ && mosquitto_want_write(client_); }

void MqttPublisher::on_readable(Clock::time_point now, bool) {
  const int rc = mosquitto_loop_read(client_, 1);
  if (rc != MOSQ_ERR_SUCCESS && socket_open_)
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), now);
}

void MqttPublisher::on_writable(Clock::time_point now) {
  const int rc = mosquitto_loop_write(client_, 1);
  if (rc != MOSQ_ERR_SUCCESS && socket_open_)
    lost(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc), now);
}

std::optional<Clock::time_point> MqttPublisher::deadline() const {
  if (!started_) return std::nullopt;
  if (!socket_open_) return reconnect_at_;
  return sweep_until_ ? std::min(next_misc_, *sweep_until_) : next_misc_;
}

void MqttPublisher::on_deadline(Clock::time_point now) {
  if (!socket_open_) {
    if (now >= reconnect_at_) connect(now);
    return;
  }
  if (sweep_until_ && now >= *sweep_until_) end_sweep();
  if (now < next_misc_) return;
  next_misc_ = now + kMiscEvery;
  const int rc = mosquitto_loop_misc(client_);  // keep-alive, and a connect that never came
  if (rc != MOSQ_ERR_SUCCESS) lost(mosquitto_strerror(rc), now);
}

void MqttPublisher::lost(const std::string& why, Clock::time_point now) {
  // Marked closed first: a disconnect callback from within the library
  // must not report the same loss again.
  const bool was_open = socket_open_;
  socket_open_ = false;
  if (was_open) mosquitto_disconnect(client_);
  connected_ = false;
  pending_.clear();
  event_of_mid_.clear();
  last_queued_ = mark_;  // what was not acknowledged goes again
  // A sweep cut short starts again on the next connection.
  sweep_subscription_.reset();
  sweep_until_.reset();
  stale_.clear();
  if (!lost_logged_) {
    log_.line(Priority::warning,
              "MQTT: " + std::string(ever_connected_ ? "lost the broker " : "no broker at ") +
                  broker_ + ": " + why + "; trying again, every " +
                  std::to_string(kLongestBackoff.count()) + " s at the most");
    lost_logged_ = true;
  }
  reconnect_at_ = now + backoff_;
  backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, kLongestBackoff);
  loop_.refresh(*this);
}

void MqttPublisher::connected_cb(mosquitto*, void* self, int rc) {
  static_cast<MqttPublisher*>(self)->connected(rc);
}
void MqttPublisher::disconnected_cb(mosquitto*, void* self, int rc) {
  auto& me = *static_cast<MqttPublisher*>(self);
  if (rc != 0 && me.socket_open_) me.lost("disconnected", Clock::now());
}
void MqttPublisher::published_cb(mosquitto*, void* self, int mid) {
  static_cast<MqttPublisher*>(self)->acknowledged(mid);
}
void MqttPublisher::subscribed_cb(mosquitto*, void* self, int mid, int, const int*) {
  auto& me = *static_cast<MqttPublisher*>(self);
  if (me.sweep_subscription_ != mid) return;
  me.sweep_subscription_.reset();
  me.sweep_until_ = Clock::now() + kSweepWindow;
  me.loop_.refresh(me);
}
void MqttPublisher::message_cb(mosquitto*, void* self, const mosquitto_message* message) {
  auto& me = *static_cast<MqttPublisher*>(self);
  // Only what the broker kept: what it passes on live is our own
  // publishing, or anyone's, now. A broker may send what it kept ahead of
  // taking the subscription.
  const bool sweeping = me.sweep_until_ || me.sweep_subscription_;
  if (!sweeping || !message->retain || message->payloadlen <= 0) return;
  const std::string topic = message->topic;
  if (me.announced_.count(topic) != 0) return;
  const std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(message->payloadlen));
  if (auto unit = announced_unit(me.config_.topic_prefix, me.config_.client_id, topic, payload))
    me.stale_[topic] = std::move(*unit);
}

void MqttPublisher::connected(int rc) {
  if (rc != 0) {
    lost(std::string("refused: ") + mosquitto_connack_string(rc), Clock::now());
    return;
  }
  connected_ = true;
  backoff_ = std::chrono::seconds(1);
  if (lost_logged_ || !ever_connected_)
    log_.line(ever_connected_ ? Priority::notice : Priority::info,
              "MQTT: connected to " + broker_ + (ever_connected_ ? " again" : ""));
  lost_logged_ = false;
  ever_connected_ = true;
  publish(host_availability_topic(config_.topic_prefix), "online", 1, true, {});
  availability_.clear();
  outbox_behind_ = true;
  if (config_.home_assistant) announce();
  for (const LiveUnits::Entry& e : live_.entries()) publish_unit(*e.unit);
  send_outbox();
}

void MqttPublisher::announce() {
  announced_.clear();
  for (const LiveUnits::Entry& e : live_.entries())
    for (const DiscoveryMessage& m :
         discovery_messages(config_.topic_prefix, config_.client_id, *e.unit)) {
      publish(m.topic, m.payload, 1, true, e.unit->name);
      announced_.insert(m.topic);
    }
  if (sweep_done_) return;
  DiscoveryFilters filters;
  int mid = 0;
  const int rc =
      mosquitto_subscribe_multiple(client_, &mid, filters.count(), filters.texts(), 0, 0, nullptr);
  if (rc == MOSQ_ERR_SUCCESS) {
    sweep_subscription_ = mid;
    loop_.refresh(*this);
  }
}

void MqttPublisher::end_sweep() {
  sweep_until_.reset();
  sweep_done_ = true;
  DiscoveryFilters filters;
  mosquitto_unsubscribe_multiple(client_, nullptr, filters.count(), filters.texts(), nullptr);
  for (const auto& [topic, unit] : stale_) publish(topic, "", 1, true, unit);
  if (!stale_.empty())
    log_.line(Priority::info, "MQTT: cleared " + std::to_string(stale_.size()) +
                                  " Home Assistant discovery messages of units or signals no "
                                  "longer configured");
  stale_.clear();
  loop_.refresh(*this);
}

bool MqttPublisher::publish(const std::string& topic, const std::string& payload, int qos,
                            bool retain, std::string_view unit, int* mid) {
  if (!connected_) return true;
  const int rc = mosquitto_publish(client_, mid, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), qos, retain);
  // Not connected: the connection's loss is seen and handled by the loop.
  if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN) {
    refused(topic, unit, rc);
    return false;
  }
  loop_.refresh(*this);  // output waits
  return true;
}

void MqttPublisher::refused(const std::string& topic, std::string_view unit, int rc) {
  ++refused_publishes_;
  if (!refusals_logged_.emplace(topic, rc).second) return;
  std::string why = mosquitto_strerror(rc);
  if (!why.empty() && why.back() == '.') why.pop_back();
  log_.line(Priority::error,
            "MQTT: cannot publish " +
                (unit.empty() ? std::string("the host's message")
                              : "unit " + std::string(unit) + "'s message") +
                " on " + topic + ": " + why +
                "; such messages are skipped, and alarm events stay in the history");
}

void MqttPublisher::publish_unit(const UnitState& unit) {
  const std::string availability = unit.link == UnitState::Link::up ? "online" : "offline";
  auto& last = availability_[&unit];
  if (last != availability) {
    publish(unit_topic(config_.topic_prefix, unit.name, "availability"), availability, 1, true,
            unit.name);
    last = availability;
  }
  const LiveUnits::Entry* entry = live_.find(unit.name);
  if (entry != nullptr && unit.rounds_completed > 0)
    publish(unit_topic(config_.topic_prefix, unit.name, "state"),
            state_payload(unit, entry->signals, live_.power_state_word_of(unit)), 0, true,
            unit.name);
}

void MqttPublisher::on_round(const UnitState& unit, SignalReader&) {
  if (connected_) publish_unit(unit);
}

void MqttPublisher::on_changed(const UnitState& unit) {
  if (connected_) publish_unit(unit);
}

void MqttPublisher::on_alarm(const UnitState&, const AlarmEvent&) {
  outbox_behind_ = true;
  alarm_uncommitted_ = true;
}

void MqttPublisher::after_commit() {
  alarm_uncommitted_ = false;
  if (outbox_behind_) send_outbox();
}

void MqttPublisher::send_outbox() {
  if (!connected_ || pending_.size() >= kWindow || outbox_reading_) return;
  const std::size_t room = kWindow - pending_.size();
  const std::int64_t after = last_queued_;
  auto events = std::make_shared<std::vector<StoredAlarmEvent>>();
  outbox_reading_ = true;
  // The reader sees only what is committed: an event of this turn is read
  // by a read after the turn's commit.
  outbox_behind_ = alarm_uncommitted_;
  reader_.query(
      [events, after, room](HistoryQueries& store) {
        *events = store.alarm_events_after(after, static_cast<int>(room));
      },
      [this, events, after, room](bool ok) {
        outbox_reading_ = false;
        if (ok) outbox_read(*events, after, room);
      });
}

void MqttPublisher::outbox_read(const std::vector<StoredAlarmEvent>& events, std::int64_t after,
                                std::size_t room) {
  // The connection went meanwhile, or came back with what was not
  // acknowledged to send again: read from where it stands now.
  if (!connected_ || last_queued_ != after) {
    outbox_behind_ = true;
    send_outbox();
    return;
  }
  // A full batch may have more behind it; a short one is all there was.
  if (events.size() == room) outbox_behind_ = true;
  for (const StoredAlarmEvent& e : events) {
    int mid = 0;
    const bool queued = publish(unit_topic(config_.topic_prefix, e.unit, "alarm"), alarm_payload(e),
                                1, false, e.unit, &mid);
    // A refused event is passed as if acknowledged: it stays in the history.
    pending_[e.id] = !queued;
    if (queued) event_of_mid_[mid] = e.id;
    last_queued_ = e.id;
  }
  advance_mark();
  if (outbox_behind_) send_outbox();
}

void MqttPublisher::acknowledged(int mid) {
  if (mid == finish_mid_) finish_mid_ = 0;
  const auto it = event_of_mid_.find(mid);
  if (it == event_of_mid_.end()) return;  // a state or availability message
  pending_[it->second] = true;
  event_of_mid_.erase(it);
  advance_mark();
  if (outbox_behind_) send_outbox();
}

void MqttPublisher::advance_mark() {
  const std::int64_t before = mark_;
  while (!pending_.empty() && pending_.begin()->second) {
    mark_ = pending_.begin()->first;
    pending_.erase(pending_.begin());
  }
  if (mark_ != before) history_.save_outbox_mark(kOutbox, mark_);
}

void MqttPublisher::finish(std::chrono::milliseconds limit) {
  if (!started_) return;
  if (connected_) {
    for (const LiveUnits::Entry& e : live_.entries())
      publish(unit_topic(config_.topic_prefix, e.unit->name, "availability"), "offline", 1, true,
              e.unit->name);
    int last_mid = 0;
    publish(host_availability_topic(config_.topic_prefix), "offline", 1, true, {}, &last_mid);
    // The loop has ended: the rest is sent here, waiting for the socket,
    // until the broker acknowledged the last. Nothing to write is not
    // enough: beyond the client's in-flight window messages wait in the
    // library for acknowledgements, and go out only as those come.
    finish_mid_ = last_mid;
    const auto until = Clock::now() + limit;
    while (socket_open_ && (finish_mid_ != 0 || mosquitto_want_write(client_)) &&
           Clock::now() < until) {
      const short events = mosquitto_want_write(client_) ? POLLOUT | POLLIN : POLLIN;
      pollfd p{mosquitto_socket(client_), events, 0};
      ::poll(&p, 1, 100);
      if (mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
      mosquitto_loop_read(client_, 1);
    }
    mosquitto_disconnect(client_);
    mosquitto_loop_write(client_, 1);
  }
  history_.commit();  // the last acknowledgements' mark
  socket_open_ = false;
  connected_ = false;
  started_ = false;
  loop_.refresh(*this);
}

}  // namespace ryvhost
