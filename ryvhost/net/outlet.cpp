#include "ryvhost/net/outlet.h"

namespace ryvhost {

OutletSet::OutletSet(std::span<const StartOutlet> table, OutletContext& context)
    : units_(context.units) {
  for (const StartOutlet start : table)
    if (std::unique_ptr<Outlet> outlet = start(context)) outlets_.push_back(std::move(outlet));
}

OutletSet::~OutletSet() {
  // Last started, first gone: a later outlet may read what an earlier one
  // lent the view of the units.
  while (!outlets_.empty()) outlets_.pop_back();
}

std::vector<OutletAddress> OutletSet::addresses() const {
  std::vector<OutletAddress> all;
  for (const auto& outlet : outlets_)
    for (OutletAddress& a : outlet->addresses()) all.push_back(std::move(a));
  return all;
}

std::vector<UnitObserver*> OutletSet::observers() {
  if (outlets_.empty()) return {};
  std::vector<UnitObserver*> observers{&units_};
  for (const auto& outlet : outlets_)
    if (UnitObserver* o = outlet->observer()) observers.push_back(o);
  return observers;
}

void OutletSet::units_attached(Clock::time_point now) {
  for (const auto& outlet : outlets_) outlet->units_attached(now);
  running_ = true;
}

void OutletSet::after_commit() {
  if (!running_ || finished_) return;
  for (const auto& outlet : outlets_) outlet->after_commit();
}

void OutletSet::finish(std::chrono::milliseconds limit) {
  if (finished_) return;
  finished_ = true;
  const Clock::time_point end = Clock::now() + limit;
  for (const auto& outlet : outlets_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    outlet->finish(std::max(left, std::chrono::milliseconds(0)));
  }
}

}  // namespace ryvhost
