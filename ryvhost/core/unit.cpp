#include "ryvhost/core/unit.h"

#include <cstdio>
#include <stdexcept>

#include "host/pmbus_protocol.h"
#include "ryvhost/base/text_format.h"

namespace ryvhost {
namespace {

// One call into a device: watched, and what the device wrote meanwhile
// taken as the unit's lines.
class DeviceCall {
 public:
  DeviceCall(const HostContext& host, const UnitState& unit, const char* operation,
             bool writes = true)
      : watched_(host.watchdog, unit, operation),
        device_log_(writes ? host.device_log : nullptr),
        unit_(unit) {}
  ~DeviceCall() {
    if (device_log_ == nullptr) return;
    try {
      device_log_->take(unit_.name);
    } catch (...) {
      // out of memory: the lines stay for the next take
    }
  }
  DeviceCall(const DeviceCall&) = delete;
  DeviceCall& operator=(const DeviceCall&) = delete;

 private:
  CallWatchdog::Scope watched_;
  DeviceLog* device_log_;
  const UnitState& unit_;
};

// "4.4 s", "120 ms"
std::string duration_text(Clock::duration d) {
  const double ms = std::chrono::duration<double, std::milli>(d).count();
  char text[32];
  if (ms < 1000)
    std::snprintf(text, sizeof text, "%.0f ms", ms);
  else
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000);
  return text;
}

// The operator mode as the unit's settings give it ("appSetting"/"b_mode"),
// only to name it: what it selects is the device's to decide.
std::string operator_mode_text(const Json::Value& settings) {
  if (!settings.isObject() || !settings.isMember("appSetting")) return "not set";
  const Json::Value& app = settings["appSetting"];
  if (!app.isObject() || !app.isMember("b_mode") || app["b_mode"].isNull()) return "not set";
  const Json::Value& mode = app["b_mode"];
  return mode.isString() ? mode.asString() : json_line(mode);
}

}  // namespace

Unit::Unit(const UnitConfig& config, HostContext& host)
    : config_(config),
      host_(host),
      services_(state_, host.history, host.log, host.observers, host.options, host.clock) {
  state_.name = config.name;
  state_.data_id = config.data_id;
  state_.device_type = config.device_type;
  if (host.trace != nullptr)
    tracing_ = std::make_unique<TracingServices>(config.name, services_, *host.trace);
  if (host.wire_log != nullptr)
    wire_log_ = std::make_unique<UnitWireLog>(
        config.name, tracing_ ? static_cast<ryv::HostServices&>(*tracing_) : services_,
        *host.wire_log);
}

Unit::~Unit() = default;

template <class F>
bool Unit::guarded(const char* operation, F&& call, Writes writes) {
  if (state_.failed) return false;
  const DeviceCall watched(host_, state_, operation, writes == Writes::maybe);
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    fail(operation, e.what());
  } catch (...) {
    fail(operation, "an exception that is not a std::exception");
  }
  return false;
}

void Unit::fail(const char* operation, const std::string& cause) {
  state_.failed = true;
  state_.failure = std::string(operation) + ": " + cause;
  state_.in_round = false;
  services_.set_restoring(false);
  host_.log.unit(Priority::error, state_, std::string("failed in ") + operation + ": " + cause);
  host_.history.commit();  // what the unit did before stays recorded
  if (device_ != nullptr && port_open_) {
    try {
      device_->ClosePort();
    } catch (...) {
      // the unit is out of service already
    }
  }
  port_open_ = false;
  port_fd_ = -1;
  input_fd_ = -1;
  transport_deadline_.reset();
  for (UnitObserver* o : host_.observers) o->on_changed(state_);
  count_if_finished();
}

void Unit::count_if_finished() {
  if (counted_finished_ || !finished()) return;
  counted_finished_ = true;
  ++host_.finished_units;
}

bool Unit::finished() const {
  return state_.failed ||
         (host_.round_limit != 0 && rounds_started_ >= host_.round_limit && !state_.in_round);
}

void Unit::start(Clock::time_point now) {
  try {
    const DeviceCall watched(host_, state_, "loading the plug-in");
    library_ = host_.plugins.get(config_.plugin);
  } catch (const std::exception& e) {
    fail("loading the plug-in", e.what());
    return;
  }
  if (!guarded("create", [&] { device_ = library_->create(config_.device_type); })) return;
  transport_ = dynamic_cast<PMBusProtocol*>(device_.get());
  if (transport_ == nullptr) {
    fail("create", "the device has no command/answer transport");
    return;
  }
  state_.device_type = device_->DeviceType();
  ryv::HostServices* front = &services_;
  if (tracing_) front = tracing_.get();
  if (wire_log_) front = wire_log_.get();
  device_->set_services(front);
  device_->set_tap(wire_log_.get());
  configure();
  if (state_.failed) return;
  host_.history.register_unit(state_.data_id, state_.name, state_.device_type);
  restore();
  next_round_at_ = now;
}

void Unit::configure() {
  Json::Value init(Json::objectValue);
  if (!config_.device_type.empty()) init["device_type"] = config_.device_type;
  bool accepted = false;
  if (!guarded("Init", [&] { accepted = device_->Init({}, config_.data_id, init); })) return;
  if (!accepted) {
    fail("Init", "the device refused data id " + std::to_string(config_.data_id) +
                     " or device type \"" + config_.device_type + "\"");
    return;
  }
  device_->alarm_levels = config_.alarm_levels;
  device_->alarm_thresholds = config_.alarm_thresholds;
  device_->bao_settings = config_.bao_settings;
  if (!guarded("InitSetting", [&] { accepted = device_->InitSetting(config_.settings); })) return;
  if (!accepted) fail("InitSetting", "the device refused its settings");
}

void Unit::restore() {
  std::vector<StoredAlarmEvent> active;
  std::optional<StoredRecord> last;
  host_.history.read([&](HistoryStore& store) {
    active = store.active_alarms(state_.data_id);
    last = store.last_record(state_.data_id);
  });
  for (const StoredAlarmEvent& a : active) state_.alarms.restore(a.event);
  if (!last) return;
  bool accepted = false;
  services_.set_restoring(true);
  guarded("LoadFromCache", [&] {
    accepted = device_->LoadFromCache(last->bytes.data(), static_cast<int>(last->bytes.size()));
  });
  services_.set_restoring(false);
  services_.take_completed();
  services_.take_failed();
  host_.history.commit();
  if (state_.failed) return;
  if (!accepted) {
    host_.log.unit(Priority::warning, state_,
                   "the device did not take its stored record of " +
                       std::to_string(last->bytes.size()) + " bytes");
    return;
  }
  state_.restored = true;
  state_.last_round_time = last->round_time;
  for (UnitObserver* o : host_.observers) o->on_restored(state_, *this);
}

void Unit::stop() {
  if (wire_log_) wire_log_->finish();
  if (device_ == nullptr || state_.failed || !port_open_) return;
  guarded("ClosePort", [&] { device_->ClosePort(); });
  port_open_ = false;
  port_fd_ = -1;
  input_fd_ = -1;
}

void Unit::begin_round(Clock::time_point now) {
  if (finished() || state_.in_round) return;
  if (host_.round_limit != 0 && rounds_started_ >= host_.round_limit) return;
  // Absolute deadlines keep the schedule; one missed by a whole interval
  // starts again from now instead of running a burst of late rounds.
  next_round_at_ += config_.poll_interval;
  if (next_round_at_ <= now) next_round_at_ = now + config_.poll_interval;
  ++rounds_started_;
  state_.in_round = true;
  state_.round_began = now;
  state_.exchanges = 0;
  if (!port_open_) {
    bool opened = false;
    if (!guarded("OpenPort", [&] { opened = device_->OpenPort(); })) return;
    // A network line still connecting: the round's first command goes out
    // once it is made, within that command's answer time-out.
    bool connecting = false;
    if (!opened) guarded("port_connecting", [&] { connecting = device_->port_connecting(); });
    if (!opened && !connecting) {
      // The device's word for it: errno no longer holds the cause once the
      // device has written its log line.
      std::string cause;
      guarded(
          "port_failure", [&] { cause = device_->port_failure(); }, Writes::never);
      services_.round_failed(cause.empty() ? std::string("the port does not open") : cause);
      after_call(now);
      return;
    }
    port_open_ = opened;
  }
  guarded("RefreshStatus", [&] { device_->RefreshStatus(); });
  after_call(now);
}

void Unit::end_round(bool completed, Clock::time_point now) {
  if (!state_.in_round && !completed) return;
  state_.in_round = false;
  ++state_.rounds_ended;
  if (completed) {
    ++state_.rounds_completed;
    state_.restored = false;
    state_.last_round_time = get_ttime(device_->round_time);
    state_.last_completed = now;
    state_.last_round_took = now - state_.round_began;
    check_round_time();
    if (state_.rounds_completed == 1) tell_if_no_configurable_rules();
    for (UnitObserver* o : host_.observers) o->on_round(state_, *this);
  } else {
    for (UnitObserver* o : host_.observers) o->on_changed(state_);
  }
  if (overdue_) {
    overdue_ = false;
    begin_round(now);
  }
  count_if_finished();
}

void Unit::after_call(Clock::time_point now) {
  const bool completed = services_.take_completed();
  const bool round_failed = services_.take_failed();
  if (completed)
    end_round(true, now);
  else if (round_failed)
    end_round(false, now);
  if (state_.failed) return;
  int fd = -1;
  guarded(
      "port_fd", [&] { fd = device_->port_fd(); }, Writes::never);
  if (port_fd_ >= 0 && fd < 0) port_open_ = false;  // the transport closed it
  if (fd >= 0) port_open_ = true;                   // or a connection was made
  port_fd_ = fd;
  state_.line = transport_->counters();
  guarded(
      "input_fd", [&] { input_fd_ = transport_->input_fd(); }, Writes::never);
  guarded(
      "next_deadline", [&] { transport_deadline_ = transport_->next_deadline(); }, Writes::never);
}

void Unit::check_round_time() {
  const Clock::duration took = state_.last_round_took;
  const Clock::duration interval = config_.poll_interval;
  if (!overrun_said_ && took > interval) {
    overrun_said_ = true;
    host_.log.unit(Priority::warning, state_,
                   "a round takes " + duration_text(took) + ", longer than the poll interval of " +
                       duration_text(interval) + "; rounds run back to back");
  } else if (overrun_said_ && took * 4 <= interval * 3) {
    overrun_said_ = false;
    host_.log.unit(Priority::notice, state_,
                   "rounds fit in the poll interval of " + duration_text(interval) +
                       " again (this one took " + duration_text(took) + ")");
  }
}

void Unit::tell_if_no_configurable_rules() {
  if (services_.finish_rule_watch()) return;
  host_.log.unit(Priority::notice, state_,
                 "settings select no configurable alarm rules (operator mode " +
                     operator_mode_text(config_.settings) +
                     "); only the built-in status rules run");
}

void Unit::lose_port(const std::string& why, Clock::time_point now) {
  guarded("ClosePort", [&] { device_->ClosePort(); });
  port_open_ = false;
  port_fd_ = -1;
  input_fd_ = -1;
  if (state_.in_round) services_.round_failed(why);
  after_call(now);
}

int Unit::fd() const { return state_.failed ? -1 : input_fd_; }

void Unit::on_readable(Clock::time_point now, bool hung_up) {
  if (state_.failed) return;
  guarded("process", [&] { transport_->on_readable(); });
  after_call(now);
  if (hung_up && !state_.failed && port_open_) lose_port("the port hung up", now);
}

std::optional<Clock::time_point> Unit::deadline() const {
  if (state_.failed || device_ == nullptr) return std::nullopt;
  std::optional<Clock::time_point> when = transport_deadline_;
  const bool more_rounds = host_.round_limit == 0 || rounds_started_ < host_.round_limit;
  if (!overdue_ && (state_.in_round || more_rounds))
    if (!when || next_round_at_ < *when) when = next_round_at_;
  return when;
}

void Unit::on_deadline(Clock::time_point now) {
  if (state_.failed || device_ == nullptr) return;
  if (transport_deadline_ && *transport_deadline_ <= now) {
    guarded("on_timer", [&] { transport_->on_timer(now); });
    after_call(now);
  }
  if (state_.failed || overdue_ || now < next_round_at_) return;
  if (!state_.in_round) {
    begin_round(now);
    return;
  }
  bool busy = false;
  if (!guarded("IsProcessing", [&] { busy = device_->IsProcessing(); })) return;
  if (busy) {
    overdue_ = true;  // the next round starts when this one ends
    return;
  }
  services_.round_failed("the round stalled: nothing outstanding and the round not complete");
  after_call(now);
  begin_round(now);
}

SignalReading Unit::read(const std::string& name) {
  SignalReading reading;
  if (state_.failed || device_ == nullptr) {
    reading.refusal = "unit failed";
    return reading;
  }
  try {
    const DeviceCall watched(host_, state_, "Get_Value");
    reading.value = device_->Get_Value(0, name);
    reading.ok = true;
  } catch (const std::out_of_range& e) {
    reading.refusal = e.what();  // the device's answer, not a fault
  } catch (const std::exception& e) {
    fail("Get_Value", e.what());
    reading.refusal = "unit failed";
  } catch (...) {
    fail("Get_Value", "an exception that is not a std::exception");
    reading.refusal = "unit failed";
  }
  return reading;
}

}  // namespace ryvhost
