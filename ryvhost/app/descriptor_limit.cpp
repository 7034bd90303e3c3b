#include "ryvhost/app/descriptor_limit.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>

#include "ryvhost/net/nut/nut_server.h"

namespace ryvhost {
namespace {

// Files open for a moment: the history's journal and temporary files, a
// plug-in and its rule files, a file reopened after SIGHUP, /proc read.
constexpr std::size_t kReserve = 16;
// Sockets of one listen address: a host name may give an IPv4 and an IPv6 one.
constexpr std::size_t kSocketsPerAddress = 2;
// The loop (epoll and signalfd), the HTTP library's epoll and its
// inter-thread signal, the readiness socket of the service manager.
constexpr std::size_t kHostOwn = 5;
// MQTT: the broker's socket and the library's own pair, the CA file read.
constexpr std::size_t kMqtt = 4;
// Alarm hooks: their epoll set, a starting hook's pipe ends, the look at
// what a hook left in its group; then each running hook's pidfd and error pipe.
constexpr std::size_t kHooks = 4;
constexpr std::size_t kPerRunningHook = 2;

std::string limit_text(rlim_t limit) {
  return limit == RLIM_INFINITY ? "unlimited" : std::to_string(limit);
}

}  // namespace

std::size_t descriptors_in_use() {
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::size_t n = 0;
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n - 1;  // the folder's own
  }
  // No /proc: each descriptor up to the limit, asked.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const int most = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
  std::size_t n = 0;
  for (int fd = 0; fd < most; ++fd) n += ::fcntl(fd, F_GETFD) >= 0 ? 1 : 0;
  return n;
}

DescriptorNeed descriptor_need(const SiteConfig& config, std::size_t in_use) {
  DescriptorNeed need;
  need.rest = in_use + kReserve + kHostOwn + config.units.size();
  if (config.nut) {
    need.clients += config.nut->max_clients + NutServer::kRefusedHeldAtOnce;
    need.rest += kSocketsPerAddress * config.nut->listen.size();
  }
  if (config.http) {
    need.clients += config.http->max_connections;
    need.rest += kSocketsPerAddress * config.http->listen.size();
  }
  if (config.mqtt) need.rest += kMqtt;
  if (!config.hooks.on_alarm.empty())
    need.rest += kHooks + kPerRunningHook * config.hooks.max_running;
  return need;
}

std::optional<std::string> fit_descriptor_limit(const SiteConfig& config) {
  if (!config.nut && !config.http) return std::nullopt;
  const DescriptorNeed need = descriptor_need(config, descriptors_in_use());
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      need.total() <= limit.rlim_cur)
    return std::nullopt;
  std::string settings;
  if (config.nut) settings = "nut.max_clients " + std::to_string(config.nut->max_clients);
  if (config.http)
    settings += (settings.empty() ? "" : " and ") + std::string("http.max_connections ") +
                std::to_string(config.http->max_connections);
  // "nut.max_clients 1024 and http.max_connections 1024, with 39 more for ..."
  const std::string what =
      settings + ", with " + std::to_string(need.rest) +
      " more for the units, the history, the listening sockets" + (config.mqtt ? ", MQTT" : "") +
      (config.hooks.on_alarm.empty() ? "" : ", the alarm hooks") + " and the host itself";
  const std::string short_of = "not enough file descriptors: " + what + ", may need " +
                               std::to_string(need.total()) + " at once, more than the ";
  if (limit.rlim_max != RLIM_INFINITY && need.total() > limit.rlim_max)
    throw ConfigError(short_of + std::to_string(limit.rlim_cur) +
                      " the host may open (RLIMIT_NOFILE, hard limit " +
                      limit_text(limit.rlim_max) +
                      "): lower those settings, or raise the limit (LimitNOFILE= of the service)");
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = need.total();
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    throw ConfigError(short_of + std::to_string(was) +
                      " the host may open (RLIMIT_NOFILE), and the limit cannot be raised");
  return "raised the limit of open files from " + std::to_string(was) + " to " +
         std::to_string(need.total()) + " (hard limit " + limit_text(limit.rlim_max) + ") for " +
         what;
}

}  // namespace ryvhost
