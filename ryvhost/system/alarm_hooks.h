// The site's program run on every alarm event (site configuration "hooks").
//
// AlarmHooks owns the hook processes: it starts one per raise or clear,
// keeps at most max_running at once with later events waiting in order,
// ends one that outlives its time-out (SIGTERM to its process group,
// SIGKILL a second later), ends what a hook leaves running in its group
// when it exits (SIGTERM, SIGKILL a second later; at once after a
// time-out), keeps the start of its standard error, and logs how it ended
// unless it exited 0, left nothing running and said nothing. A hook's place
// among max_running is free once its group is. The loop watches all of them through one
// Pollable: a private epoll set of each hook's pidfd and error pipe, with
// the nearest time-out step (or, without pidfds, a short look) as its
// deadline. One set for the lot, because finish() waits on the same set
// once the loop has ended.
//
// What a hook gets:
// - the configured argument vector, exec'd directly: no shell on our side;
// - the host's environment plus the alarm event object of alarm_words.h,
//   one variable a member (RYV_UNIT, RYV_EVENT, RYV_TIME, RYV_TIME_UNIX,
//   RYV_KEY, RYV_NAME, ...), RYV_DATA_ID and RYV_TEXT: the event's second
//   text, which carries the detail (the link alarm's cause), else its first;
// - standard input and output on /dev/null: its output would otherwise mix
//   into the screen or the line output; standard error to the host, whose
//   first 4 KiB go into the log line (the rest is read and dropped, so a
//   chatty hook never blocks);
// - a process group of its own, so that a time-out, and its end, reach what
//   a script started too (a process that leaves the group, as setsid does,
//   is not followed); every signal at its default and none blocked,
//   whatever the host ignores or blocks; none of the host's other
//   descriptors.
//
// Threads: the host thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <string>
#include <string_view>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/model/alarm_event.h"
#include "ryvhost/model/unit_state.h"

namespace ryvhost {

// Throws ConfigError ("hooks.on_alarm: PROGRAM does not exist") unless the
// hook's program is a regular file the host's user may execute; nothing
// without a hook.
void check_hook_program(const HookConfig& config);

class AlarmHooks : public UnitObserver {
 public:
  // Events beyond this many waiting are dropped, each with a log line.
  static constexpr std::size_t kMaxWaiting = 256;
  static constexpr std::size_t kErrorBytesKept = 4096;

  // An empty config.on_alarm: nothing is ever run. Throws std::system_error
  // when the descriptors to watch hooks cannot be had.
  // REQUIRES: `loop` and `log` outlive the hooks.
  AlarmHooks(const HookConfig& config, EventLoop& loop, HostLog& log);
  // Kills and reaps whatever still runs, as finish() with no time left.
  ~AlarmHooks() override;
  AlarmHooks(const AlarmHooks&) = delete;
  AlarmHooks& operator=(const AlarmHooks&) = delete;

  // Starts the hook for `event`, or queues it. Never throws.
  void on_alarm(const UnitState& unit, const AlarmEvent& event) override;

  // Nothing runs and nothing waits.
  bool idle() const { return running_.empty() && waiting_.empty(); }

  // At shutdown, once the loop has ended: waits up to `limit` for the
  // running and waiting hooks (starting waiting ones as others end), then
  // kills and reaps what still runs and logs it and what never ran. Blocks.
  void finish(std::chrono::milliseconds limit);

 private:
  // What a hook is about, kept apart from the unit's state, which may be
  // gone by the time the hook starts or ends.
  struct Event {
    std::string unit;
    std::string device_type;
    std::uint32_t data_id = 0;
    AlarmEvent alarm;
  };
  struct Running {
    Running() = default;
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
    ~Running();

    // Takes what waits in the error pipe, keeping the first kErrorBytesKept.
    void read_errors();
    // Whether the hook's own process has ended (or was reaped elsewhere). It
    // is left unreaped: while it is a zombie its pid, and so its group,
    // cannot go to another process, and the group can be signalled.
    bool has_ended() const;
    // The wait status once the hook's own process has ended (-1: it was
    // reaped elsewhere), reaped; with `block`, waits for that.
    std::optional<int> reap(bool block);
    // Its end is no longer waited for: the pidfd, which would stay readable.
    void stop_watching_end();

    Event event;
    pid_t pid = -1;       // also its process group
    int pidfd = -1;       // -1: none
    bool polled = false;  // its end is looked for at intervals, not woken for
    int error_fd = -1;    // read end of its standard error; -1 at its end
    std::string errors;
    bool errors_cut = false;  // more came than was kept
    Clock::time_point term_at{};
    std::optional<Clock::time_point> kill_at;  // once SIGTERM went
    bool killed = false;                       // SIGKILL went
    std::string cut_short;                     // why the host ended it, if it did
    std::optional<Clock::time_point> next_look;
    // Once its own process has ended, what it left running in its group.
    bool ended = false;
    std::size_t left_running = 0;                     // as found then
    std::optional<Clock::time_point> left_kill_at;    // SIGTERM went to them; SIGKILL then
    std::optional<Clock::time_point> left_killed_at;  // SIGKILL went
  };
  class Watch : public Pollable {
   public:
    explicit Watch(AlarmHooks& hooks) : hooks_(hooks) {}
    int fd() const override { return hooks_.epoll_fd_; }
    void on_readable(Clock::time_point now, bool) override { hooks_.service(now); }
    std::optional<Clock::time_point> deadline() const override { return hooks_.next_deadline(); }
    void on_deadline(Clock::time_point now) override { hooks_.service(now); }

   private:
    AlarmHooks& hooks_;
  };

  bool enabled() const { return !config_.on_alarm.empty(); }
  void start(Event event, Clock::time_point now);
  void start_waiting(Clock::time_point now);
  // Reads, signals and reaps whatever is due, then starts waiting hooks.
  void service(Clock::time_point now);
  // Whether `hook` ended (and was reaped and logged).
  bool step(Running& hook, Clock::time_point now);
  // Signals what `hook`, whose own process has ended, left in its group;
  // whether none of it is left.
  bool end_what_it_left(Running& hook, Clock::time_point now);
  void time_out(Running& hook, Clock::time_point now);
  // Logs how `hook` ended, unless it exited 0 and said nothing.
  void report(const Running& hook, int status);
  void wait_for_hooks(Clock::time_point until);
  std::optional<Clock::time_point> next_deadline() const;
  void log_event(const Event& event, std::string_view message);

  const HookConfig config_;
  const std::size_t max_running_;
  EventLoop& loop_;
  HostLog& log_;
  int epoll_fd_ = -1;
  std::list<Running> running_;
  std::deque<Event> waiting_;
  Watch watch_{*this};
};

}  // namespace ryvhost
