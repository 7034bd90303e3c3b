// Test fixture: a data device that delivers signal values.
//
// The NXR device leaves its per-signal value table empty, so the
// configurable evaluation would see no values on it. JsonDevice fills
// json_data_ from `values` in GenJsonData, as real (double) numbers, the way
// a device with analog signals does. Members already in json_data_ that
// `values` does not name stay as they are, so a test can also plant values of
// other JSON types there directly.
//
// Its record is the neutral one (testing/neutral_record.h); the poll path
// is not used (process_payload accepts nothing).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "host/pmbus_protocol.h"
#include "testing/neutral_record.h"
#include "unidata/uni_data_device.h"

namespace ryv::testing {

constexpr int kJsonPublishId = 4242;

class JsonDevice : public UniDataDevice<NeutralRecord, PMBusProtocol, kJsonPublishId> {
 public:
  int process_payload() override { return 0; }

  void GenJsonData() override {
    ++gen_calls;
    // A device whose values are also read elsewhere guards the table with
    // check_mutex_; the evaluation calls this hook before taking it.
    std::unique_lock<std::mutex> guard(check_mutex_, std::defer_lock);
    if (lock_while_generating) guard.lock();
    for (const auto& [name, value] : values) json_data_[name] = value;
  }

  std::map<std::string, double> values;  // what the next GenJsonData delivers
  bool lock_while_generating = false;
  int gen_calls = 0;
};

}  // namespace ryv::testing
