// Alarm hooks through the real loop, with shell scripts as the program: what
// a hook gets, how its end is logged, time-outs, the limit on running hooks,
// and the shutdown that leaves no child behind.
#include "ryvhost/system/alarm_hooks.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryvhost::AlarmEvent;
using ryvhost::AlarmHooks;
using ryvhost::Clock;
using ryvhost::HookConfig;

// Fires once at its time and notes when.
class Timer : public ryvhost::Pollable {
 public:
  explicit Timer(Clock::time_point when) : when_(when) {}
  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override {
    return fired ? std::nullopt : std::optional(when_);
  }
  void on_deadline(Clock::time_point now) override { fired = now; }

  std::optional<Clock::time_point> fired;

 private:
  Clock::time_point when_;
};

AlarmEvent alarm_event(AlarmEvent::Kind kind, const std::string& alarm_id,
                       const std::string& second_text = "") {
  return {.kind = kind,
          .time = 1700000000,
          .signal_key = "NXR_2",
          .alarm_id = alarm_id,
          .instance = 2,
          .level = 3,
          .first_text = "on battery",
          .second_text = second_text};
}

AlarmEvent raised(const std::string& alarm_id, const std::string& second_text = "") {
  return alarm_event(AlarmEvent::Kind::raise, alarm_id, second_text);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every child of the test has been reaped and none runs.
bool no_children() { return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// A process that is not there or only waits to be reaped, within a second.
bool ends_soon(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The processes of process group `pgid` that still run: neither gone nor
// zombies.
std::vector<pid_t> running_in_group(pid_t pgid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (fields >> state >> ppid >> pgrp && pgrp == pgid && state != 'Z')
      found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

class AlarmHooksTest : public ::testing::Test {
 protected:
  // /bin/sh running `script` with `args`.
  HookConfig hook_running(const std::string& script, const std::vector<std::string>& args = {}) {
    const fs::path file = path("hook" + std::to_string(++scripts_) + ".sh");
    std::ofstream(file) << script;
    HookConfig config;
    config.on_alarm = {"/bin/sh", file.string()};
    config.on_alarm.insert(config.on_alarm.end(), args.begin(), args.end());
    return config;
  }
  fs::path path(const std::string& name) const { return dir_.path() / name; }

  // Runs the loop until `hooks` are idle, `limit` at most; whether they got there.
  bool run_until_idle(const AlarmHooks& hooks, std::chrono::milliseconds limit = 10s) {
    Timer give_up(Clock::now() + limit);
    loop_.add(give_up);
    loop_.run([&] { return hooks.idle() || give_up.fired; });
    loop_.remove(give_up);
    return hooks.idle();
  }

  // The log line of a hook for `raised NXR_2` on the test's unit.
  static std::string logged(const std::string& outcome) {
    return "ryvhost: ups-a (data id 7): alarm hook on raised NXR_2: " + outcome + "\n";
  }

  ryv::testing::ScratchDir dir_{"alarm-hooks"};
  ryvhost::EventLoop loop_;
  std::ostringstream log_text_;
  ryvhost::HostLog log_{log_text_};
  ryvhost::UnitState unit_{.name = "ups-a", .data_id = 7, .device_type = "nxr"};
  int scripts_ = 0;
};

TEST_F(AlarmHooksTest, HookGetsTheEventInItsEnvironmentAndItsArgumentsUnchanged) {
  // A descriptor of the host's without close-on-exec, away from the script's own.
  const int not_for_hooks = ::fcntl(STDERR_FILENO, F_DUPFD, 100);
  ASSERT_GE(not_for_hooks, 100);
  ::setenv("RYV_UNIT", "stale", 1);
  ::setenv("ALARM_HOOKS_TEST_INHERITED", "yes", 1);
  HookConfig config = hook_running(
      "io=\"stdin=$(readlink /proc/$$/fd/0) stdout=$(readlink /proc/$$/fd/1)\"\n"
      "[ -e /proc/$$/fd/$3 ] && fds=inherited || fds=own\n"
      "{ printf 'arg=%s\\n' \"$1\"; echo \"$io $fds\"\n"
      "  tr '\\0' '\\n' < /proc/$$/environ | grep -e ^RYV_ -e ^ALARM_HOOKS_ | LC_ALL=C sort\n"
      "} >> \"$2\"\n",
      {"an  arg with $HOME", path("seen").string(), std::to_string(not_for_hooks)});
  config.max_running = 1;  // the clear waits for the raise
  AlarmHooks hooks(config, loop_, log_);
  hooks.on_alarm(unit_, raised("A7", "battery at 40 %"));
  AlarmEvent cleared = alarm_event(AlarmEvent::Kind::clear, "A7");
  cleared.time += 60;
  hooks.on_alarm(unit_, cleared);
  const bool ended = run_until_idle(hooks);
  ::unsetenv("RYV_UNIT");
  ::unsetenv("ALARM_HOOKS_TEST_INHERITED");
  ::close(not_for_hooks);

  ASSERT_TRUE(ended);
  auto seen = [](const char* event, const char* second, const char* text, const char* time,
                 const char* unix_time) {
    return std::string("arg=an  arg with $HOME\n") +
           "stdin=/dev/null stdout=/dev/null own\n"
           "ALARM_HOOKS_TEST_INHERITED=yes\n"
           "RYV_ALARM_ID=A7\n"
           "RYV_DATA_ID=7\n"
           "RYV_EVENT=" +
           event +
           "\nRYV_FIRST_TEXT=on battery\nRYV_INSTANCE=2\nRYV_KEY=NXR_2\nRYV_LEVEL=3\n"
           "RYV_NAME=mains voltage abnormal\nRYV_SECOND_TEXT=" +
           second + "\nRYV_TEXT=" + text + "\nRYV_TIME=" + time + "\nRYV_TIME_UNIX=" + unix_time +
           "\nRYV_UNIT=ups-a\n";
  };
  // The clear has no second text: its first stands in.
  EXPECT_EQ(read_file(path("seen")),
            seen("raised", "battery at 40 %", "battery at 40 %", "2023-11-14T22:13:20+00:00",
                 "1700000000") +
                seen("cleared", "", "on battery", "2023-11-14T22:14:20+00:00", "1700000060"));
  EXPECT_EQ(log_text_.str(), "");
}

TEST_F(AlarmHooksTest, HowAHookEndedIsLoggedUnlessItExitedZeroSilently) {
  const struct {
    const char* name;
    std::string script;  // empty: the program does not exist
    std::string outcome;
  } cases[] = {
      {"silent success", "exit 0", ""},
      {"success with error output", "echo note >&2", "exit status 0: note"},
      {"failure, error output on lines with control characters",
       "printf ' disk\\n\\tfull\\r\\n' >&2; printf 'bell\\a' >&2; exit 3",
       "exit status 3: disk full bell"},
      {"death by a signal", "kill -USR1 $$", "killed by SIGUSR1"},
      // Far more than a pipe holds: undrained, the hook would hang until its time-out.
      {"error output past what is kept", "head -c 300000 /dev/zero | tr '\\0' x >&2",
       "exit status 0: " + std::string(AlarmHooks::kErrorBytesKept, 'x') + " [...]"},
      {"program that does not exist", "",
       "cannot start /nonexistent/hook: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_text_.str("");
    HookConfig config = hook_running(c.script);
    if (c.script.empty()) config.on_alarm = {"/nonexistent/hook"};
    config.timeout = 5s;
    AlarmHooks hooks(config, loop_, log_);
    hooks.on_alarm(unit_, raised("A1"));
    ASSERT_TRUE(run_until_idle(hooks));
    EXPECT_EQ(log_text_.str(), c.outcome.empty() ? "" : logged(c.outcome));
  }
}

TEST_F(AlarmHooksTest, TimedOutHookEndsWithWhatItStartedWhileTheLoopGoesOn) {
  const struct {
    const char* name;
    std::string script;
    std::string ended_by;
    std::chrono::milliseconds takes;
  } cases[] = {
      {"ends at SIGTERM", "sleep 30 & echo $! > \"$1\"; wait", "killed by SIGTERM", 300ms},
      {"ignores SIGTERM, so SIGKILL a second later",
       "trap '' TERM; sleep 30 & echo $! > \"$1\"; wait; wait", "killed by SIGKILL", 1300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_text_.str("");
    const fs::path pid_file = path("sleep-pid-" + std::to_string(&c - cases));
    HookConfig config = hook_running(c.script, {pid_file.string()});
    config.timeout = 300ms;
    AlarmHooks hooks(config, loop_, log_);
    const Clock::time_point start = Clock::now();
    Timer meanwhile(start + 100ms);
    loop_.add(meanwhile);
    hooks.on_alarm(unit_, raised("A1"));
    ASSERT_TRUE(run_until_idle(hooks));
    const auto took = Clock::now() - start;
    loop_.remove(meanwhile);

    ASSERT_TRUE(meanwhile.fired);
    EXPECT_LT(*meanwhile.fired - start, 250ms);
    EXPECT_GE(took, c.takes);
    EXPECT_LT(took, c.takes + 1500ms);
    EXPECT_EQ(log_text_.str(), logged("timed out after 300 ms, " + c.ended_by));
    const std::string sleep_pid = read_file(pid_file);
    ASSERT_FALSE(sleep_pid.empty());
    EXPECT_TRUE(ends_soon(std::stoi(sleep_pid))) << "the script's sleep lives on";
  }
}

// What a hook leaves running in its process group, as `sleep 30 &` would,
// is ended when the hook ends: by SIGTERM, or SIGKILL a second later when it
// ignores that; after a time-out at once.
TEST_F(AlarmHooksTest, WhatAHookLeftInItsGroupIsEndedWithIt) {
  // "$1": the hook's pid, its group; "$2": the pid of what it left.
  const std::string note_pids = "echo $$ > \"$1\"; echo $! > \"$2\"";
  // Its hook waits until it ignores SIGTERM.
  const std::string deaf_sleep =
      "(trap '' TERM; : > \"$1.deaf\"; exec sleep 30) & "
      "until [ -e \"$1.deaf\" ]; do sleep 0.01; done; ";
  const struct {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::string said;
    std::chrono::milliseconds takes;
  } cases[] = {
      {"exits 0, leaving a sleep", "sleep 30 & " + note_pids, 10s,
       "exit status 0; it left 1 process running, ended with SIGTERM", 0ms},
      {"exits 0, leaving a sleep that ignores SIGTERM", deaf_sleep + note_pids, 10s,
       "exit status 0; it left 1 process running, ended with SIGKILL 1 s after SIGTERM", 1000ms},
      {"times out and ends at SIGTERM, leaving a sleep that ignores it",
       deaf_sleep + note_pids + "; sleep 30", 300ms, "timed out after 300 ms, killed by SIGTERM",
       300ms},
      {"times out and exits from its own SIGTERM handler, leaving a sleep that ignores it",
       "trap 'exit 0' TERM; " + deaf_sleep + note_pids + "; sleep 30 & wait", 300ms,
       "timed out after 300 ms, exit status 0", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_text_.str("");
    const std::string n = std::to_string(&c - cases);
    const fs::path hook_pid = path("hook-pid-" + n), left_pid = path("left-pid-" + n);
    HookConfig config = hook_running(c.script, {hook_pid.string(), left_pid.string()});
    config.timeout = c.timeout;
    AlarmHooks hooks(config, loop_, log_);
    const Clock::time_point start = Clock::now();
    hooks.on_alarm(unit_, raised("A1"));
    ASSERT_TRUE(run_until_idle(hooks));
    const auto took = Clock::now() - start;
    const std::string group = read_file(hook_pid), left = read_file(left_pid);
    ASSERT_FALSE(group.empty());
    ASSERT_FALSE(left.empty());
    EXPECT_EQ(running_in_group(std::stoi(group)), std::vector<pid_t>{}) << "the group lives on";
    EXPECT_TRUE(ends_soon(std::stoi(left)));
    EXPECT_EQ(log_text_.str(), logged(c.said));
    EXPECT_GE(took, c.takes);
    EXPECT_LT(took, c.takes + 900ms);
  }
}

// A hook program that cannot run is refused at start, not at the first alarm.
TEST_F(AlarmHooksTest, AProgramThatCannotRunIsAConfigurationError) {
  const fs::path script = path("notify"), plain = path("plain.txt");
  std::ofstream(script) << "#!/bin/sh\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(plain) << "text\n";
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  const struct {
    fs::path program;
    std::string refusal;  // empty: taken
  } cases[] = {
      {script, ""},
      {"/bin/sh", ""},
      {path("missing"), "does not exist"},
      {path("missing") / "notify", "does not exist"},
      {dir_.path(), "is a folder, not a program"},
      {"/dev/null", "is not a regular file"},
      {plain, "may not be run by the user "},
  };
  for (const auto& c : cases) {
    HookConfig config;
    config.on_alarm = {c.program.string(), "--flag"};
    std::string refusal;
    try {
      ryvhost::check_hook_program(config);
    } catch (const ryvhost::ConfigError& e) {
      refusal = e.what();
    }
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "") << c.program;
    } else {
      EXPECT_EQ(refusal.rfind("hooks.on_alarm: " + c.program.string() + " " + c.refusal, 0), 0U)
          << refusal;
    }
  }
  EXPECT_NO_THROW(ryvhost::check_hook_program(HookConfig{}));
}

TEST_F(AlarmHooksTest, NoMoreThanMaxRunningAtOnceAndTheRestInOrder) {
  HookConfig config = hook_running(
      "echo \"start $RYV_ALARM_ID\" >> \"$1\"; sleep \"$RYV_TEXT\"; "
      "echo \"end $RYV_ALARM_ID\" >> \"$1\"\n",
      {path("runs").string()});
  config.max_running = 2;
  AlarmHooks hooks(config, loop_, log_);
  // A2 holds one place throughout, so that A3, A4 and A5 start apart, one
  // after the other in the second.
  const char* sleeps[] = {"0.15", "1", "0.15", "0.15", "0.15"};
  for (int i = 0; i < 5; ++i) hooks.on_alarm(unit_, raised("A" + std::to_string(i + 1), sleeps[i]));
  ASSERT_TRUE(run_until_idle(hooks));

  std::istringstream runs(read_file(path("runs")));
  int running = 0;
  int most_running = 0;
  std::vector<std::string> starts;
  int ends = 0;
  for (std::string what, id; runs >> what >> id;) {
    if (what == "start") {
      starts.push_back(id);
      most_running = std::max(most_running, ++running);
    } else {
      --running;
      ++ends;
    }
  }
  EXPECT_EQ(most_running, 2);
  ASSERT_EQ(starts.size(), 5U);
  EXPECT_EQ(std::vector(starts.begin() + 2, starts.end()),
            (std::vector<std::string>{"A3", "A4", "A5"}));
  EXPECT_EQ(ends, 5);
  EXPECT_EQ(log_text_.str(), "");
}

TEST_F(AlarmHooksTest, FinishRunsWhatWaitsWithinItsLimit) {
  HookConfig config =
      hook_running("sleep 0.05; echo \"$RYV_ALARM_ID\" >> \"$1\"\n", {path("ran").string()});
  config.max_running = 1;
  {
    AlarmHooks hooks(config, loop_, log_);
    for (const char* id : {"A1", "A2", "A3"}) hooks.on_alarm(unit_, raised(id));
    hooks.finish(5s);
    EXPECT_TRUE(hooks.idle());
  }
  EXPECT_EQ(read_file(path("ran")), "A1\nA2\nA3\n");
  EXPECT_EQ(log_text_.str(), "");
  EXPECT_TRUE(no_children());
}

TEST_F(AlarmHooksTest, ShutdownCutsShortWhatOutlastsItAndDropsWhatCameTooMany) {
  HookConfig config = hook_running("sleep 30\n");
  config.max_running = 1;
  config.timeout = 60s;
  const std::string cut_short = logged("cut short at shutdown, killed by SIGKILL");

  AlarmHooks hooks(config, loop_, log_);
  for (std::size_t i = 0; i < 1 + AlarmHooks::kMaxWaiting + 1; ++i)
    hooks.on_alarm(unit_, raised("A" + std::to_string(i)));
  EXPECT_EQ(log_text_.str(), logged("dropped, 256 hooks wait already"));
  log_text_.str("");
  const Clock::time_point start = Clock::now();
  hooks.finish(100ms);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(hooks.idle());
  EXPECT_EQ(log_text_.str(),
            cut_short + "ryvhost: 256 alarm hooks never ran: the host stopped first\n");
  EXPECT_TRUE(no_children());

  log_text_.str("");
  {
    AlarmHooks ended_by_destructor(config, loop_, log_);
    ended_by_destructor.on_alarm(unit_, raised("A1"));
  }
  EXPECT_EQ(log_text_.str(), cut_short);
  EXPECT_TRUE(no_children());
}

}  // namespace
