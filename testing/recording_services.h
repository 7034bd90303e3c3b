// Test fixture: host services that record every call, in order, with its
// arguments, so a test can assert exactly what a device asked of its host.
#pragma once

#include <string>
#include <vector>

#include "host/host_services.h"

namespace ryv::testing {

struct Call {
  std::string op;  // "publish", "save_history", "check_threshold", "check_threshold_bool",
                   // "ao_report", "batch_check", "reset", "refresh_status", "command"
  int level = 0;   // level, or publish id
  std::string key, alarm_id, first_text, second_text;
  bool condition = false;  // condition, or publish flag
  unsigned short instance = 0;
  float value = 0.0F;
  std::vector<unsigned char> bytes;  // record, or command INFO
  unsigned char cid1 = 0, cid2 = 0;
  std::size_t rule_values = 0;  // size of the batch

  bool operator==(const Call&) const = default;
};

class RecordingServices : public HostServices {
 public:
  bool publish(RyvVDevice& dev, int publish_id, const unsigned char* bytes, unsigned long len,
               bool flag) override;
  bool save_history(RyvVDevice& dev, const unsigned char* bytes, unsigned long len) override;
  bool check_threshold(RyvVDevice& dev, const std::string& alarm_id, const std::string& name,
                       float value, int level) override;
  bool check_threshold_bool(RyvVDevice& dev, int level, const std::string& signal_key,
                            const std::string& alarm_id, const std::string& first_text,
                            const std::string& second_text, bool condition,
                            unsigned short instance) override;
  bool ao_report(RyvVDevice& dev, const std::string& signal_key, float value) override;
  bool batch_check(RyvVDevice& dev, const std::vector<rule_value>& values) override;
  void reset(RyvSPDevice& dev) override;
  void refresh_status(RyvSPDevice& dev) override;
  void command(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
               const unsigned char* info, int n) override;

  // The names of the recorded operations, in order.
  std::vector<std::string> ops() const;
  // The recorded calls of one operation, in order.
  std::vector<Call> of(const std::string& op) const;
  void clear() { calls.clear(); }

  std::vector<Call> calls;
  bool batch_result = false;  // what batch_check answers
};

// Binds `services` as the default of every device for the scope's life.
class ScopedDefaultServices {
 public:
  explicit ScopedDefaultServices(HostServices& services) { set_default_services(&services); }
  ~ScopedDefaultServices() { set_default_services(nullptr); }
  ScopedDefaultServices(const ScopedDefaultServices&) = delete;
  ScopedDefaultServices& operator=(const ScopedDefaultServices&) = delete;
};

}  // namespace ryv::testing
