// The host services of one unit: what the host does with each operation its
// device calls.
//
//   CheckThresholdBool  the unit's alarm table; raises and clears are stored
//                       and shown
//   CheckThreshold      stored as an analog check
//   CheckAOReport       stored as an analog report
//   SendSP              handed to the observers (screen, line output)
//   SaveDeviceHistory   stored with the round time, in the round's
//                       transaction, which it commits
//   Reset               the round completed: the link is up
//   round abandoned     the round failed: the link is down, for the port's
//                       failure when the device reports one
//
// The link: the first failed round is logged, further ones at most once per
// `repeat_log_seconds`, the recovery once. After `comm_alarm_rounds` failed
// rounds in a row the host raises an alarm of its own (kLinkAlarm...), which
// the next completed round clears; while it is active its text follows the
// cause of the latest failed round.
//
// The configurable rules: the device decides from its settings which it
// evaluates; the host sees only whether any reported (finish_rule_watch).
//
// History faults never reach the device (history_writer.h).
//
// Threads: the host thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/host_services.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/history/history_writer.h"
#include "ryvhost/model/unit_state.h"

namespace ryvhost {

class UnitServices : public ryv::HostServices {
 public:
  struct Options {
    int comm_alarm_rounds = 3;
    std::int64_t repeat_log_seconds = 60;
  };
  using WallClock = std::function<std::int64_t()>;  // Unix seconds

  // REQUIRES: every reference outlives the services.
  UnitServices(UnitState& state, HistoryWriter& history, HostLog& log,
               const std::vector<UnitObserver*>& observers, Options options, WallClock clock);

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
  void round_abandoned(RyvSPDevice& dev, const std::string& why) override;
  void command(PMBusProtocol& dev, unsigned char cid1, unsigned char cid2,
               const unsigned char* info, int n) override;

  // The host's side of a round. A round that ended without completing, for
  // a reason the transport did not report (the port would not open, the
  // round stalled).
  void round_failed(const std::string& why);
  // While set, a completed round is a record restored from history: it is
  // not stored again and says nothing about the link.
  void set_restoring(bool restoring) { restoring_ = restoring; }
  // Whether a round completed / failed since the last call.
  bool take_completed() { return std::exchange(completed_, false); }
  bool take_failed() { return std::exchange(failed_, false); }
  // Whether the round so far had a report of a configurable rule: a
  // per-signal check, or a condition report under a key that is none of the
  // device type's built-in status rules. Ends the watch, which costs a
  // catalog look-up per report: the first completed round is the one asked.
  bool finish_rule_watch();

 private:
  void apply(const AlarmReport& report);
  void link_failure(const std::string& why);
  void link_success();

  UnitState& state_;
  HistoryWriter& history_;
  HostLog& log_;
  const std::vector<UnitObserver*>& observers_;
  Options options_;
  WallClock clock_;
  bool restoring_ = false;
  bool completed_ = false;
  bool failed_ = false;
  bool watching_rules_ = true;
  bool configurable_rule_reported_ = false;  // since the round began
  std::int64_t last_repeat_log_ = 0;
};

}  // namespace ryvhost
