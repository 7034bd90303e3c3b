#include "ryvhost/system/alarm_hooks.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <system_error>
#include <utility>
#include <vector>

#include "ryvhost/model/alarm_words.h"

extern char** environ;

namespace ryvhost {
namespace {

constexpr auto kKillGrace = std::chrono::seconds(1);
// Without a pidfd, how often a hook's end is looked for.
constexpr auto kLookInterval = std::chrono::milliseconds(50);
// Bounds one look at a hook that writes without end; the rest comes next turn.
constexpr int kReadsPerLook = 16;

// The host's environment with the event's variables, which replace any of
// the same name the host has: each member of the event object, RYV_DATA_ID
// and RYV_TEXT.
std::vector<std::string> hook_environment(const std::string& unit, std::string_view device_type,
                                          std::uint32_t data_id, const AlarmEvent& event) {
  std::vector<std::string> ours;
  const Json::Value object = alarm_event_json(unit, device_type, event);
  for (const std::string& member : object.getMemberNames()) {
    std::string name = "RYV_" + member;
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ours.push_back(name + '=' + object[member].asString());
  }
  ours.push_back("RYV_DATA_ID=" + std::to_string(data_id));
  ours.push_back("RYV_TEXT=" + (event.second_text.empty() ? event.first_text : event.second_text));
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const bool replaced = std::any_of(ours.begin(), ours.end(), [&](const std::string& o) {
      return name_of(o) == name_of(*entry);
    });
    if (!replaced) env.emplace_back(*entry);
  }
  env.insert(env.end(), ours.begin(), ours.end());
  return env;
}

std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const std::string& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts `argv` with `env` and its standard error into a pipe whose read end
// (non-blocking, close-on-exec) comes back in `error_fd`. 0 or an errno value.
int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, pid_t& pid,
          int& error_fd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return errno;
  // Our end only: the hook writes to a blocking standard error as usual.
  ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  // Plug-ins may open descriptors without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // Its own group, so that a time-out reaches its children; the loop's
  // blocked stop signals and the host's ignored SIGPIPE are not the hook's.
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  const std::vector<char*> args = c_strings(argv);
  const std::vector<char*> envp = c_strings(env);
  const int err = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (err != 0) {
    ::close(pipe_fds[0]);
    return err;
  }
  error_fd = pipe_fds[0];
  return 0;
}

std::string status_text(int status) {
  if (status < 0) return "ended, status unknown (reaped elsewhere)";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  const char* name = ::sigabbrev_np(signal);
  return name != nullptr ? std::string("killed by SIG") + name
                         : "killed by signal " + std::to_string(signal);
}

// Error output as one log line: each run of control characters and blanks
// becomes one blank, none at either end.
std::string one_line(std::string_view text) {
  std::string line;
  bool gap = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= ' ' || byte == 0x7f) {
      gap = !line.empty();
      continue;
    }
    if (gap) line += ' ';
    gap = false;
    line += c;
  }
  return line;
}

// The processes of group `pgid` but its leader that still run (zombies
// only wait to be reaped by whoever adopted them); none when it cannot be
// told (no descriptor to read /proc with).
std::optional<std::size_t> others_in_group(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::size_t others = 0;
  char path[64];
  char stat[512];
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == pgid) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone meanwhile
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) continue;
    stat[n] = '\0';
    // "PID (NAME) STATE PPID PGRP ...": the name may hold anything, ')' too.
    const char* after_name = std::strrchr(stat, ')');
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (after_name != nullptr &&
        std::sscanf(after_name + 1, " %c %ld %ld", &state, &ppid, &pgrp) == 3 && pgrp == pgid &&
        state != 'Z' && state != 'X')
      ++others;
  }
  ::closedir(proc);
  return others;
}

std::string user_name() {
  const passwd* user = ::getpwuid(::geteuid());
  return user != nullptr ? std::string(user->pw_name) : "uid " + std::to_string(::geteuid());
}

}  // namespace

AlarmHooks::Running::~Running() {
  if (pidfd >= 0) ::close(pidfd);
  if (error_fd >= 0) ::close(error_fd);
}

void AlarmHooks::Running::read_errors() {
  char buf[4096];
  for (int reads = 0; error_fd >= 0 && reads < kReadsPerLook; ++reads) {
    const ssize_t n = ::read(error_fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      ::close(error_fd);  // leaves the epoll set with it
      error_fd = -1;
      return;
    }
    const std::size_t room = kErrorBytesKept - errors.size();
    const auto got = static_cast<std::size_t>(n);
    errors.append(buf, std::min(room, got));
    errors_cut = errors_cut || got > room;
  }
}

bool AlarmHooks::Running::has_ended() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0)
    if (errno != EINTR) return true;
  return info.si_pid != 0;
}

std::optional<int> AlarmHooks::Running::reap(bool block) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info,
                  WEXITED | WNOWAIT | (block ? 0 : WNOHANG)) != 0) {
    if (errno != EINTR) return -1;
  }
  if (info.si_pid == 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  read_errors();  // everything it wrote before it ended is in the pipe
  return status;
}

void AlarmHooks::Running::stop_watching_end() {
  if (pidfd >= 0) ::close(pidfd);  // leaves the epoll set with it
  pidfd = -1;
}

void check_hook_program(const HookConfig& config) {
  if (config.on_alarm.empty()) return;
  const std::string& program = config.on_alarm.front();
  const auto refuse = [&program](const std::string& why) {
    throw ConfigError("hooks.on_alarm: " + program + " " + why);
  };
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0)
    refuse(errno == ENOENT || errno == ENOTDIR
               ? "does not exist"
               : std::string("cannot be looked at: ") + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) refuse("is a folder, not a program");
  if (!S_ISREG(info.st_mode)) refuse("is not a regular file");
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    refuse("may not be run by the user " + user_name() + " (mode " + mode + ")");
  }
}

AlarmHooks::AlarmHooks(const HookConfig& config, EventLoop& loop, HostLog& log)
    : config_(config),
      max_running_(std::max<std::size_t>(config.max_running, 1)),
      loop_(loop),
      log_(log) {
  if (!enabled()) return;
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  try {
    loop_.add(watch_);
  } catch (...) {
    ::close(epoll_fd_);
    throw;
  }
}

AlarmHooks::~AlarmHooks() {
  if (!enabled()) return;
  finish(std::chrono::milliseconds(0));
  loop_.remove(watch_);
  ::close(epoll_fd_);
}

void AlarmHooks::on_alarm(const UnitState& unit, const AlarmEvent& event) {
  if (!enabled()) return;
  try {
    Event hook_event{.unit = unit.name,
                     .device_type = unit.device_type,
                     .data_id = unit.data_id,
                     .alarm = event};
    if (waiting_.empty() && running_.size() < max_running_)
      start(std::move(hook_event), Clock::now());
    else if (waiting_.size() < kMaxWaiting)
      waiting_.push_back(std::move(hook_event));
    else
      log_event(hook_event, "dropped, " + std::to_string(kMaxWaiting) + " hooks wait already");
    loop_.refresh(watch_);
  } catch (const std::exception& e) {
    log_.unit(Priority::error, unit, std::string("alarm hook: ") + e.what());
  }
}

void AlarmHooks::start(Event event, Clock::time_point now) {
  const std::vector<std::string> env =
      hook_environment(event.unit, event.device_type, event.data_id, event.alarm);
  Running& hook = running_.emplace_back();
  if (const int err = spawn(config_.on_alarm, env, hook.pid, hook.error_fd); err != 0) {
    // Off the list before anything that may throw: a pid of -1 must never be signalled.
    Event failed = std::move(event);
    running_.pop_back();
    log_event(failed, "cannot start " + config_.on_alarm.front() + ": " + std::strerror(err));
    return;
  }
  hook.event = std::move(event);
  hook.term_at = now + config_.timeout;
  hook.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, hook.pid, 0));  // Linux 5.3 on
  auto watch = [this](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    return fd >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  hook.polled = !watch(hook.pidfd) || !watch(hook.error_fd);
  hook.next_look = hook.polled ? now + kLookInterval : hook.term_at;
}

void AlarmHooks::start_waiting(Clock::time_point now) {
  while (running_.size() < max_running_ && !waiting_.empty()) {
    Event next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next), now);
  }
}

void AlarmHooks::service(Clock::time_point now) {
  for (auto it = running_.begin(); it != running_.end();)
    it = step(*it, now) ? running_.erase(it) : std::next(it);
  start_waiting(now);
}

bool AlarmHooks::step(Running& hook, Clock::time_point now) {
  hook.read_errors();
  // Its end first: one that ended in time is not reported as timed out.
  if (!hook.ended && hook.has_ended()) {
    hook.ended = true;
    hook.stop_watching_end();
    const std::optional<std::size_t> left = others_in_group(hook.pid);
    hook.left_running = left.value_or(0);
    if (left == 0U) {
      report(hook, hook.reap(true).value_or(-1));
      return true;
    }
    // After a time-out they had their SIGTERM already.
    if (hook.cut_short.empty()) {
      ::kill(-hook.pid, SIGTERM);
      hook.left_kill_at = now + kKillGrace;
    } else {
      ::kill(-hook.pid, SIGKILL);
      hook.left_killed_at = now;
    }
  } else if (hook.ended && end_what_it_left(hook, now)) {
    report(hook, hook.reap(true).value_or(-1));
    return true;
  } else if (!hook.ended) {
    time_out(hook, now);
    return false;
  }
  hook.next_look = now + kLookInterval;
  if (!hook.left_killed_at) hook.next_look = std::min(*hook.next_look, *hook.left_kill_at);
  return false;
}

bool AlarmHooks::end_what_it_left(Running& hook, Clock::time_point now) {
  const std::optional<std::size_t> left = others_in_group(hook.pid);
  if (left == 0U) return true;
  if (!hook.left_killed_at) {
    if (now < *hook.left_kill_at) return false;
    hook.left_killed_at = now;
  } else if (now >= *hook.left_killed_at + kKillGrace) {
    return true;  // what outlives SIGKILL this long waits on the kernel; the place is freed
  }
  // Again on every look: one may have been forked while the group was signalled.
  ::kill(-hook.pid, SIGKILL);
  return false;
}

void AlarmHooks::time_out(Running& hook, Clock::time_point now) {
  if (!hook.kill_at && now >= hook.term_at) {
    hook.cut_short = "timed out after " + std::to_string(config_.timeout.count()) + " ms";
    ::kill(-hook.pid, SIGTERM);
    hook.kill_at = now + kKillGrace;
  } else if (hook.kill_at && !hook.killed && now >= *hook.kill_at) {
    ::kill(-hook.pid, SIGKILL);
    hook.killed = true;
  }
  hook.next_look.reset();
  if (!hook.kill_at)
    hook.next_look = hook.term_at;
  else if (!hook.killed)
    hook.next_look = hook.kill_at;
  if (hook.polled)
    hook.next_look = std::min(hook.next_look.value_or(now + kLookInterval), now + kLookInterval);
}

std::optional<Clock::time_point> AlarmHooks::next_deadline() const {
  std::optional<Clock::time_point> next;
  for (const Running& hook : running_)
    if (hook.next_look && (!next || *hook.next_look < *next)) next = hook.next_look;
  return next;
}

void AlarmHooks::report(const Running& hook, int status) {
  const std::string errors = one_line(hook.errors);
  const bool left_some = hook.cut_short.empty() && hook.left_running > 0;
  if (status == 0 && hook.cut_short.empty() && errors.empty() && !left_some) return;
  std::string outcome = status_text(status);
  if (!hook.cut_short.empty()) outcome = hook.cut_short + ", " + outcome;
  if (left_some)
    outcome +=
        "; it left " + std::to_string(hook.left_running) +
        (hook.left_running == 1 ? " process" : " processes") + " running, ended with " +
        (hook.left_killed_at ? "SIGKILL " + std::to_string(kKillGrace.count()) + " s after SIGTERM"
                             : std::string("SIGTERM"));
  if (!errors.empty()) outcome += ": " + errors + (hook.errors_cut ? " [...]" : "");
  log_event(hook.event, outcome);
}

void AlarmHooks::log_event(const Event& event, std::string_view message) {
  log_.unit(Priority::warning, event.unit, event.data_id,
            std::string("alarm hook on ") + event_word(event.alarm.kind) + ' ' +
                event.alarm.signal_key + ": " + std::string(message));
}

void AlarmHooks::wait_for_hooks(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  epoll_event events[8];  // only woken by them: service() looks at every hook
  ::epoll_wait(epoll_fd_, events, 8,
               static_cast<int>(std::clamp<decltype(left)>(left, 0, 3600000)));
}

void AlarmHooks::finish(std::chrono::milliseconds limit) {
  if (!enabled()) return;
  const Clock::time_point until = Clock::now() + limit;
  for (Clock::time_point now = Clock::now();; now = Clock::now()) {
    service(now);
    if (idle() || now >= until) break;
    wait_for_hooks(std::min(until, next_deadline().value_or(until)));
  }
  for (Running& hook : running_) {
    hook.cut_short = "cut short at shutdown";
    ::kill(-hook.pid, SIGKILL);
    report(hook, hook.reap(true).value_or(-1));
  }
  running_.clear();
  if (!waiting_.empty()) {
    log_.line(Priority::warning,
              std::to_string(waiting_.size()) + " alarm hooks never ran: the host stopped first");
    waiting_.clear();
  }
  loop_.refresh(watch_);
}

}  // namespace ryvhost
