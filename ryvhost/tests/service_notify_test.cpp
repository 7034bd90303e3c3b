// The real ryvhost under a stand-in for systemd's notify socket: a unix
// datagram socket of the test's, named by NOTIFY_SOCKET, read as systemd
// reads it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using ryv::testing::ChildProcess;

class NotifySocket {
 public:
  explicit NotifySocket(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("cannot bind " + path.string());
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next message, or nullopt when none came within `limit`.
  std::optional<std::string> next(std::chrono::milliseconds limit) {
    timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
               .tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Every message until one holds `text` (included); empty when none did
  // within `limit`.
  std::vector<std::string> until(const std::string& text, std::chrono::milliseconds limit) {
    std::vector<std::string> seen;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const auto message = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now() + 1ms));
      if (!message) break;
      seen.push_back(*message);
      if (message->find(text) != std::string::npos) return seen;
    }
    return {};
  }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

int count_holding(const std::vector<std::string>& messages, const std::string& text) {
  int n = 0;
  for (const std::string& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// One unit on the built-in simulator (link up), one on a port that is not
// there (link down).
std::filesystem::path two_unit_site(const std::filesystem::path& dir) {
  Json::Value down = ryv::testing::nxr_unit("ups-gone", 2, NXR_MODULE_PATH);
  down["settings"]["transport"]["port"]["device"] = (dir / "no-such-tty").string();
  return ryv::testing::write_site(
      dir,
      {ryv::testing::simulated_nxr_unit("ups-sim", 1, NXR_MODULE_PATH, {{220.0, {}, 60.0}}), down});
}

// ryvhost run on `site` with NOTIFY_SOCKET and the watchdog variables given.
std::unique_ptr<ChildProcess> run_host(
    const std::filesystem::path& site, const NotifySocket& socket,
    const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string notify = socket.path().string();
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{RYVHOST_PATH, "run", "--lines", "--config", site.string()},
      std::filesystem::path{}, [notify, env] {
        ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
        for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      });
}

TEST(ServiceNotify, ReadyStatusWatchdogAndStopping) {
  ryv::testing::ScratchDir dir("ryv-notify");
  NotifySocket socket(dir.path() / "notify");
  // A watchdog of 400 ms: pings every 200 ms.
  auto host = run_host(two_unit_site(dir.path()), socket, {{"WATCHDOG_USEC", "400000"}});

  const auto to_ready = socket.until("READY=1", 10s);
  ASSERT_FALSE(to_ready.empty()) << host->err();
  // Readiness comes with the status, once both units are set up.
  EXPECT_NE(to_ready.back().find("STATUS=2 units: ups-sim "), std::string::npos) << to_ready.back();
  EXPECT_NE(to_ready.back().find(", ups-gone "), std::string::npos) << to_ready.back();

  // A link down says why, as the host line does.
  const auto to_states =
      socket.until("ups-sim up, ups-gone link down (port " + (dir.path() / "no-such-tty").string() +
                       ": open: No such file or directory)",
                   10s);
  ASSERT_FALSE(to_states.empty()) << host->err();
  // Over a second of rounds (one every 200 ms) the watchdog is fed, and the
  // status, now steady, is not sent again.
  std::vector<std::string> later;
  const auto until = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < until)
    if (auto m = socket.next(300ms)) later.push_back(*m);
  EXPECT_GE(count_holding(later, "WATCHDOG=1"), 4);
  EXPECT_EQ(count_holding(later, "STATUS="), 0);

  host->send(SIGTERM);
  const auto to_stopping = socket.until("STOPPING=1", 10s);
  EXPECT_FALSE(to_stopping.empty());
  EXPECT_EQ(host->wait(10s), 0) << host->err();
}

// The watchdog is fed only when systemd asked for it, for this process.
TEST(ServiceNotify, WatchdogOnlyWhenEnabledForThisProcess) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::vector<Case> cases = {
      {"no WATCHDOG_USEC", {}},
      {"WATCHDOG_PID of another process", {{"WATCHDOG_USEC", "200000"}, {"WATCHDOG_PID", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ryv::testing::ScratchDir dir("ryv-notify");
    NotifySocket socket(dir.path() / "notify");
    auto host = run_host(two_unit_site(dir.path()), socket, c.env);
    const auto to_ready = socket.until("READY=1", 10s);
    ASSERT_FALSE(to_ready.empty()) << host->err();
    std::vector<std::string> later = to_ready;
    const auto until = std::chrono::steady_clock::now() + 700ms;
    while (std::chrono::steady_clock::now() < until)
      if (auto m = socket.next(200ms)) later.push_back(*m);
    EXPECT_EQ(count_holding(later, "WATCHDOG=1"), 0);
    host->send(SIGTERM);
    EXPECT_FALSE(socket.until("STOPPING=1", 10s).empty());
    EXPECT_EQ(host->wait(10s), 0) << host->err();
  }
}

}  // namespace
