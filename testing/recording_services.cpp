#include "testing/recording_services.h"

namespace ryv::testing {

bool RecordingServices::publish(RyvVDevice& /*dev*/, int publish_id, const unsigned char* bytes,
                                unsigned long len, bool flag) {
  Call c{.op = "publish", .level = publish_id, .condition = flag};
  c.bytes.assign(bytes, bytes + len);
  calls.push_back(std::move(c));
  return true;
}

bool RecordingServices::save_history(RyvVDevice& /*dev*/, const unsigned char* bytes,
                                     unsigned long len) {
  Call c{.op = "save_history"};
  c.bytes.assign(bytes, bytes + len);
  calls.push_back(std::move(c));
  return true;
}

bool RecordingServices::check_threshold(RyvVDevice& /*dev*/, const std::string& alarm_id,
                                        const std::string& name, float value, int level) {
  calls.push_back(
      {.op = "check_threshold", .level = level, .alarm_id = alarm_id, .first_text = name,
       .value = value});
  return true;
}

bool RecordingServices::check_threshold_bool(RyvVDevice& /*dev*/, int level,
                                             const std::string& signal_key,
                                             const std::string& alarm_id,
                                             const std::string& first_text,
                                             const std::string& second_text, bool condition,
                                             unsigned short instance) {
  calls.push_back({.op = "check_threshold_bool",
                   .level = level,
                   .key = signal_key,
                   .alarm_id = alarm_id,
                   .first_text = first_text,
                   .second_text = second_text,
                   .condition = condition,
                   .instance = instance});
  return true;
}

bool RecordingServices::ao_report(RyvVDevice& /*dev*/, const std::string& signal_key,
                                  float value) {
  calls.push_back({.op = "ao_report", .key = signal_key, .value = value});
  return true;
}

bool RecordingServices::batch_check(RyvVDevice& /*dev*/, const std::vector<rule_value>& values) {
  calls.push_back({.op = "batch_check", .rule_values = values.size()});
  return batch_result;
}

void RecordingServices::reset(RyvSPDevice& /*dev*/) { calls.push_back({.op = "reset"}); }

void RecordingServices::refresh_status(RyvSPDevice& /*dev*/) {
  calls.push_back({.op = "refresh_status"});
}

void RecordingServices::command(PMBusProtocol& /*dev*/, unsigned char cid1, unsigned char cid2,
                                const unsigned char* info, int n) {
  Call c{.op = "command", .cid1 = cid1, .cid2 = cid2};
  if (n > 0) c.bytes.assign(info, info + n);
  calls.push_back(std::move(c));
}

std::vector<std::string> RecordingServices::ops() const {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const Call& c : calls) names.push_back(c.op);
  return names;
}

std::vector<Call> RecordingServices::of(const std::string& op) const {
  std::vector<Call> selected;
  for (const Call& c : calls)
    if (c.op == op) selected.push_back(c);
  return selected;
}

}  // namespace ryv::testing
