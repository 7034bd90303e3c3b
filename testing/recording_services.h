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

// Records the device's operations; the transport's reports (frames,
// abandoned rounds) are left to tests of the line, which override them.
class RecordingServices : public CallSink {
 public:
  // The names of the recorded operations, in order.
  std::vector<std::string> ops() const;
  // The recorded calls of one operation, in order.
  std::vector<Call> of(const std::string& op) const;
  void clear() { calls.clear(); }

  std::vector<Call> calls;
  bool batch_result = false;  // what batch_check answers

 protected:
  bool on_call(const HostCall& call) override;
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
