// Where the host operations of a device go.
//
// The framework's operations (publish, history, alarm checks, reports, the
// batch check, round starts and commands sent) each call one member of the
// HostServices their device is bound to, with the same arguments. The
// default members do nothing and report success, so a services object
// overrides only what it keeps. A host program plugs in real services; a
// test records the calls.
//
// Ownership: the framework never owns a HostServices. A device uses the
// process-wide default (set_default_services) unless it was given its own.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/ryv_device.h"

class PMBusProtocol;

namespace ryv {

class HostServices {
 public:
  virtual ~HostServices() = default;

  virtual bool publish(RyvVDevice& /*dev*/, int /*publish_id*/, const unsigned char* /*bytes*/,
                       unsigned long /*len*/, bool /*flag*/) {
    return true;
  }
  virtual bool save_history(RyvVDevice& /*dev*/, const unsigned char* /*bytes*/,
                            unsigned long /*len*/) {
    return true;
  }
  virtual bool check_threshold(RyvVDevice& /*dev*/, const std::string& /*alarm_id*/,
                               const std::string& /*name*/, float /*value*/, int /*level*/) {
    return true;
  }
  virtual bool check_threshold_bool(RyvVDevice& /*dev*/, int /*level*/,
                                    const std::string& /*signal_key*/,
                                    const std::string& /*alarm_id*/,
                                    const std::string& /*first_text*/,
                                    const std::string& /*second_text*/, bool /*condition*/,
                                    unsigned short /*instance*/) {
    return true;
  }
  virtual bool ao_report(RyvVDevice& /*dev*/, const std::string& /*signal_key*/,
                         float /*value*/) {
    return true;
  }
  // The result is OR-ed into the device's alarm_flag.
  virtual bool batch_check(RyvVDevice& /*dev*/, const std::vector<rule_value>& /*values*/) {
    return false;
  }
  virtual void reset(RyvSPDevice& /*dev*/) {}
  virtual void refresh_status(RyvSPDevice& /*dev*/) {}
  // The transport gave up on the round in flight (retry limit reached).
  virtual void round_abandoned(RyvSPDevice& /*dev*/, const std::string& /*why*/) {}
  // One frame on the line, for a wire trace: direction '>' sent, '<'
  // received; `result` is "ok" or the reason decoding failed.
  virtual void wire_frame(RyvSPDevice& /*dev*/, char /*direction*/, const unsigned char* /*bytes*/,
                          std::size_t /*n*/, const std::string& /*result*/) {}
  // A command about to be sent: CID1, CID2 and the `n` INFO bytes.
  virtual void command(PMBusProtocol& /*dev*/, unsigned char /*cid1*/, unsigned char /*cid2*/,
                       const unsigned char* /*info*/, int /*n*/) {}
};

// Services of every device not given its own. REQUIRES: `services` outlives
// its use; nullptr restores the built-in services that do nothing.
void set_default_services(HostServices* services);
HostServices& default_services();

}  // namespace ryv
