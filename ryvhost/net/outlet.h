// The seam of the network outlets: the parts of the host that serve the
// units to other programs (the NUT server, the HTTP side, the MQTT
// publisher). The run starts the configured outlets through one table
// (ryvhost/app/outlet_table.cpp) and knows none of them by name.
//
// An outlet's life, in the order OutletSet keeps for every outlet:
//  1. Started by its start function, after the loop, the history's reader
//     and the view of the units exist and before any unit starts: it
//     listens or connects and logs where it can be reached. It returns
//     null when the site does not configure it (or, when the outlet is not
//     required, it could not start, logged), and throws a std::exception
//     whose text is the reason the host cannot start otherwise.
//  2. addresses(): where it can be reached, for the live screen's footer.
//  3. observer(): takes the round's news after the view of the units
//     (LiveUnits), which has taken the round's signals first, and in the
//     order of the table.
//  4. units_attached(now): once every unit is in the view of the units and
//     the units are about to start.
//  5. after_commit(): after each turn's history commit, so that what was
//     stored may go out.
//  6. finish(limit): at the end, before the units stop, in at most `limit`;
//     clients go before the units they read.
//
// Adding an outlet: its folder under ryvhost/net/ with its start function,
// its member's parse function in the site configuration, one line in the
// table, one row of the layer table.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "ryvhost/base/event_loop.h"
#include "ryvhost/base/host_log.h"
#include "ryvhost/config/site_config.h"
#include "ryvhost/history/history_access.h"
#include "ryvhost/model/unit_state.h"
#include "ryvhost/net/live_units.h"

namespace ryvhost {

// What the run lends its outlets; all of it outlives them.
struct OutletContext {
  const SiteConfig& config;
  LiveUnits& units;  // the view of the units the outlets share
  HistoryMarks& history;
  HistoryReads& history_reads;
  EventLoop& loop;
  HostLog& log;
  std::function<std::int64_t()> wall;  // Unix seconds
};

// Where an outlet can be reached, or a hint of how to try it.
struct OutletAddress {
  enum class Kind { address, hint };
  std::string text;
  Kind kind = Kind::address;
};

class Outlet {
 public:
  virtual ~Outlet() = default;
  virtual std::vector<OutletAddress> addresses() const { return {}; }
  virtual UnitObserver* observer() { return nullptr; }
  virtual void units_attached(Clock::time_point /*now*/) {}
  virtual void after_commit() {}
  virtual void finish(std::chrono::milliseconds /*limit*/) {}
};

using StartOutlet = std::unique_ptr<Outlet> (*)(OutletContext& context);

// A server that listens for an outlet: `listen()`, or, when it throws, the
// host's reason not to start ("NAME: why") for a `required` one, and for
// another a warning ("NAME not started: why") and null.
template <class Listen>
auto listen_or_skip(const char* name, bool required, HostLog& log, Listen&& listen)
    -> decltype(listen()) {
  try {
    return listen();
  } catch (const std::exception& e) {
    if (required) throw std::runtime_error(std::string(name) + ": " + e.what());
    log.line(Priority::warning, std::string(name) + " not started: " + e.what());
    return nullptr;
  }
}

// The outlets of one run, driven in the order above.
class OutletSet {
 public:
  // Starts every outlet of `table` that the site configures, in order.
  // Throws what a start function throws.
  OutletSet(std::span<const StartOutlet> table, OutletContext& context);
  ~OutletSet();
  OutletSet(const OutletSet&) = delete;
  OutletSet& operator=(const OutletSet&) = delete;

  bool empty() const { return outlets_.empty(); }
  std::vector<OutletAddress> addresses() const;
  // The view of the units first, then each outlet's observer; empty when
  // no outlet runs.
  std::vector<UnitObserver*> observers();
  void units_attached(Clock::time_point now);
  // Nothing before units_attached().
  void after_commit();
  void finish(std::chrono::milliseconds limit);

 private:
  LiveUnits& units_;
  std::vector<std::unique_ptr<Outlet>> outlets_;
  bool running_ = false;
  bool finished_ = false;
};

}  // namespace ryvhost
