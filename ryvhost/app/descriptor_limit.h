// The file descriptors a run may come to hold at once, against the
// process's limit of open files (RLIMIT_NOFILE), checked at start.
//
// What can grow with the configuration is the servers' clients: up to
// nut.max_clients (and the refused ones still reading their refusal) and
// http.max_connections. Added to them: what is open already, the units'
// lines, the listening sockets, MQTT, the alarm hooks and a reserve for
// what opens a file for a moment (the history's journal, a plug-in's rule
// files, a reopen after SIGHUP). Without a server nothing grows: the limit
// is not checked.
//
// Threads: any; at start, before other threads open files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ryvhost/config/site_config.h"

namespace ryvhost {

struct DescriptorNeed {
  std::size_t clients = 0;  // what the servers' caps allow
  std::size_t rest = 0;     // everything else, open now or to come
  std::size_t total() const { return clients + rest; }
};

// The descriptors the process has open now.
std::size_t descriptors_in_use();
// What `config` may need, with `in_use` open now.
DescriptorNeed descriptor_need(const SiteConfig& config, std::size_t in_use);

// Raises the soft limit to what `config` may need when the hard limit
// allows. Returns what to log when it raised it; throws ConfigError naming
// the settings and the limit when the need does not fit under the hard limit.
std::optional<std::string> fit_descriptor_limit(const SiteConfig& config);

}  // namespace ryvhost
