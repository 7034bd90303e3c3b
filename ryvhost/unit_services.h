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
//   round abandoned     the round failed: the link is down
//
// The link: the first failed round is logged, further ones at most once per
// `repeat_log_seconds`, the recovery once. After `comm_alarm_rounds` failed
// rounds in a row the host raises an alarm of its own (kLinkAlarm...), which
// the next completed round clears.
//
// History faults never reach the device: HistoryWriter keeps what the
// database refuses in memory and writes it when the database takes writes
// again, and the host keeps polling.
//
// Threads: the host thread only; HostLog and HistoryWriter::stop_writing
// also on the watchdog's (call_watchdog.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "host/host_services.h"
#include "ryvhost/history_store.h"
#include "ryvhost/unit_state.h"

namespace ryvhost {

// The host's own alarm for a unit that stopped answering.
inline constexpr std::string_view kLinkAlarmKey = "ryvhost.link";
inline constexpr std::string_view kLinkAlarmId = "HOST-LINK";
inline constexpr unsigned short kLinkAlarmInstance = 1;
inline constexpr int kLinkAlarmLevel = 1;

// Lines of the host on standard error: "ryvhost: <unit> (data id N): ...".
// Each line is one write: the watchdog's thread logs too.
class HostLog {
 public:
  explicit HostLog(std::ostream& out) : out_(out) {}
  void unit(const UnitState& unit, std::string_view message);
  void line(std::string_view message);

 private:
  std::ostream& out_;
};

struct BacklogOptions {
  std::size_t rounds = 10000;  // rounds kept in memory at most
  std::chrono::steady_clock::duration first_retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration last_retry = std::chrono::seconds(60);
};

// The host's writes to the history database. While the database takes
// writes, each goes straight into the round's transaction, and a copy is
// kept until it commits. When the database refuses one (disk full, a lock
// held past the busy time-out, an I/O error), the transaction rolls back
// and its writes, and every later round's, wait in memory in order: at
// most `rounds` rounds (a round: what one commit writes, the record with
// the alarm and analog events before it), the oldest dropped first and
// counted. They are written at the first commit after a back-off that
// doubles from `first_retry` to `last_retry`, and at finish().
class HistoryWriter {
 public:
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;

  // `store` may be null: nothing is kept. REQUIRES: both outlive the writer.
  HistoryWriter(HistoryStore* store, HostLog& log, BacklogOptions options = {},
                Now now = SteadyClock::now);
  ~HistoryWriter();
  HistoryWriter(const HistoryWriter&) = delete;
  HistoryWriter& operator=(const HistoryWriter&) = delete;

  // A round of its own, written before anything that follows.
  void register_unit(std::uint32_t data_id, std::string_view name, std::string_view device_type);
  // Writes of the current round; `bytes` is read during the call only.
  void save_record(std::uint32_t data_id, std::int64_t round_time, const unsigned char* bytes,
                   std::size_t n);
  void save_alarm_event(std::uint32_t data_id, const AlarmEvent& event);
  void save_analog(std::uint32_t data_id, HistoryStore::AnalogKind kind, std::int64_t time,
                   std::string_view key, std::string_view name, double value, int level);
  // Ends the round; writes what waits, once the back-off has passed.
  void commit();
  // The store's retention, when nothing waits. `now` in Unix seconds.
  void prune_if_due(std::int64_t now);
  // Runs `read(store)`; a fault is reported and gives false.
  template <class F>
  bool read(F&& read);
  // The last attempt to write what waits; what is still refused is dropped.
  void finish();
  // For an exit from another thread: waits up to `limit` for a write in
  // progress to end, and lets no other begin.
  void stop_writing(std::chrono::milliseconds limit);

  // Rounds that were never stored.
  std::uint64_t dropped_rounds() const { return dropped_; }
  bool failed() const { return dropped_ > 0; }
  // Rounds waiting in memory.
  std::size_t waiting_rounds() const { return waiting_.size(); }

 private:
  struct UnitRow {
    std::uint32_t data_id;
    std::string name, device_type;
  };
  struct RecordRow {
    std::uint32_t data_id;
    std::int64_t round_time;
    std::vector<unsigned char> bytes;
  };
  struct AlarmRow {
    std::uint32_t data_id;
    AlarmEvent event;
  };
  struct AnalogRow {
    std::uint32_t data_id;
    HistoryStore::AnalogKind kind;
    std::int64_t time;
    std::string key, name;
    double value;
    int level;
  };
  using Row = std::variant<UnitRow, RecordRow, AlarmRow, AnalogRow>;
  using Round = std::vector<Row>;

  void add(Row row);
  void commit_locked();
  void apply(const Row& row);
  void flush();
  void refused(const std::exception& e);
  void keep_bound();

  HistoryStore* store_;
  HostLog& log_;
  BacklogOptions options_;
  std::timed_mutex busy_;  // held while the store is used: see stop_writing()
  Now now_;
  Round round_;                // written, not yet committed
  std::deque<Round> waiting_;  // refused, oldest first
  SteadyClock::duration retry_delay_{};
  SteadyClock::time_point retry_at_{};
  SteadyClock::time_point last_log_{};
  std::uint64_t dropped_ = 0;
  bool dropping_ = false;  // reported since the database last took writes
};

template <class F>
bool HistoryWriter::read(F&& read) {
  if (store_ == nullptr) return false;
  const std::lock_guard<std::timed_mutex> reading(busy_);
  try {
    read(*store_);
    return true;
  } catch (const std::exception& e) {
    log_.line(std::string("history database: cannot read: ") + e.what());
    return false;
  }
}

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
  std::int64_t last_repeat_log_ = 0;
};

}  // namespace ryvhost
