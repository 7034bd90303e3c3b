#include "ryvhost/core/unit_services.h"

#include "ryvhost/model/decoded_record.h"

namespace ryvhost {
namespace {

AlarmReport link_alarm(bool condition, std::string_view second_text) {
  return {.signal_key = kLinkAlarmKey,
          .alarm_id = kLinkAlarmId,
          .instance = kLinkAlarmInstance,
          .level = kLinkAlarmLevel,
          .first_text = "link lost",
          .second_text = second_text,
          .condition = condition};
}

// Whether `key` is one of the device type's built-in status rules; with no
// catalog of the type, nothing tells a built-in rule from a configured one.
bool is_status_key(std::string_view device_type, std::string_view key) {
  const RecordCatalog* catalog = catalog_for(device_type);
  if (catalog == nullptr) return false;
  for (const StatusItem& item : catalog->status)
    if (key == item.key) return true;
  return false;
}

}  // namespace

UnitServices::UnitServices(UnitState& state, HistoryWriter& history, HostLog& log,
                           const std::vector<UnitObserver*>& observers, Options options,
                           WallClock clock)
    : state_(state),
      history_(history),
      log_(log),
      observers_(observers),
      options_(options),
      clock_(std::move(clock)) {}

bool UnitServices::publish(RyvVDevice& /*dev*/, int publish_id, const unsigned char* bytes,
                           unsigned long len, bool /*flag*/) {
  for (UnitObserver* o : observers_) o->on_record(state_, publish_id, bytes, len);
  return true;
}

bool UnitServices::save_history(RyvVDevice& dev, const unsigned char* bytes, unsigned long len) {
  if (restoring_) return true;  // it is in the history already
  const std::int64_t round_time = get_ttime(dev.round_time);
  const std::int64_t now = clock_();
  // Committed at the end of the loop's turn, with the other units' rounds.
  history_.save_record(state_.data_id, round_time, bytes, len);
  history_.prune_if_due(now);
  return true;
}

bool UnitServices::check_threshold(RyvVDevice& /*dev*/, const std::string& alarm_id,
                                   const std::string& name, float value, int level) {
  configurable_rule_reported_ = true;  // per-signal checks come from configured rules only
  const std::int64_t now = clock_();
  history_.save_analog(state_.data_id, HistoryStore::AnalogKind::check, now, alarm_id, name, value,
                       level);
  return true;
}

bool UnitServices::check_threshold_bool(RyvVDevice& /*dev*/, int level,
                                        const std::string& signal_key, const std::string& alarm_id,
                                        const std::string& first_text,
                                        const std::string& second_text, bool condition,
                                        unsigned short instance) {
  if (watching_rules_ && !configurable_rule_reported_ &&
      !is_status_key(state_.device_type, signal_key))
    configurable_rule_reported_ = true;
  apply({.signal_key = signal_key,
         .alarm_id = alarm_id,
         .instance = instance,
         .level = level,
         .first_text = first_text,
         .second_text = second_text,
         .condition = condition});
  return true;
}

bool UnitServices::ao_report(RyvVDevice& /*dev*/, const std::string& signal_key, float value) {
  const std::int64_t now = clock_();
  history_.save_analog(state_.data_id, HistoryStore::AnalogKind::report, now, signal_key, "", value,
                       0);
  return true;
}

bool UnitServices::batch_check(RyvVDevice& /*dev*/, const std::vector<rule_value>& /*values*/) {
  return false;  // every rule of a round is reported on its own
}

void UnitServices::reset(RyvSPDevice& /*dev*/) {
  completed_ = true;
  if (restoring_) return;
  state_.exchanges_last_round = state_.exchanges;
  link_success();
}

void UnitServices::refresh_status(RyvSPDevice& /*dev*/) {
  state_.exchanges = 0;
  configurable_rule_reported_ = false;
}

void UnitServices::round_abandoned(RyvSPDevice& dev, const std::string& why) {
  // With the port down no answer could come: its failure is the cause, not
  // the attempts the transport counted.
  const std::string port = dev.port_failure();
  round_failed(port.empty() ? why : port);
}

void UnitServices::command(PMBusProtocol& /*dev*/, unsigned char /*cid1*/, unsigned char /*cid2*/,
                           const unsigned char* /*info*/, int /*n*/) {
  ++state_.exchanges;
}

bool UnitServices::finish_rule_watch() {
  watching_rules_ = false;
  return configurable_rule_reported_;
}

void UnitServices::round_failed(const std::string& why) {
  failed_ = true;
  link_failure(why);
}

void UnitServices::apply(const AlarmReport& report) {
  const auto event = state_.alarms.report(report, clock_());
  if (!event) return;
  history_.save_alarm_event(state_.data_id, *event);
  for (UnitObserver* o : observers_) o->on_alarm(state_, *event);
}

void UnitServices::link_failure(const std::string& why) {
  const std::int64_t now = clock_();
  ++state_.failed_streak;
  state_.link_problem = why;
  if (state_.link != UnitState::Link::down) {
    state_.link = UnitState::Link::down;
    last_repeat_log_ = now;
    log_.unit(Priority::warning, state_, "link down: " + why);
  } else if (now - last_repeat_log_ >= options_.repeat_log_seconds || now < last_repeat_log_) {
    last_repeat_log_ = now;
    log_.unit(Priority::warning, state_,
              "link still down, " + std::to_string(state_.failed_streak) +
                  " failed rounds in a row: " + why);
  }
  const std::string detail =
      std::to_string(options_.comm_alarm_rounds) + " rounds failed in a row: " + why;
  // While raised, the alarm names the cause as it is now (a server that
  // refused now times out; an alarm restored from the last run), without an
  // event: the history keeps the raise as it was.
  state_.alarms.update_texts(link_alarm(true, detail));
  if (state_.failed_streak == options_.comm_alarm_rounds) apply(link_alarm(true, detail));
  for (UnitObserver* o : observers_) o->on_changed(state_);
}

void UnitServices::link_success() {
  if (state_.link == UnitState::Link::down)
    log_.unit(Priority::notice, state_,
              "link up again after " + std::to_string(state_.failed_streak) + " failed rounds");
  state_.link = UnitState::Link::up;
  state_.link_problem.clear();
  state_.failed_streak = 0;
  apply(link_alarm(false, "rounds complete again"));
}

}  // namespace ryvhost
