#include "ryvhost/net/nut/nut_outlet.h"

#include <string>

#include "ryvhost/net/nut/nut_server.h"
#include "ryvhost/net/nut/nut_upses.h"

namespace ryvhost {
namespace {

class NutOutlet : public Outlet {
 public:
  NutOutlet(OutletContext& context, std::unique_ptr<NutUpses> upses,
            std::unique_ptr<NutServer> server)
      : units_(context.units),
        configured_units_(context.config.units),
        upses_(std::move(upses)),
        server_(std::move(server)) {
    // A primary's FSD is the units' power state for every outlet. The
    // server knows the UPS by its NUT name, the outlets the unit by its name.
    units_.take_forced_shutdowns_from(
        [upses = upses_.get(), server = server_.get()](std::string_view unit) {
          const nut::Ups* ups = upses->of_unit(unit);
          return ups && server->forced_shutdown(ups->name);
        });
    for (const std::string& a : server_->addresses()) where_ += (where_.empty() ? "" : ", ") + a;
    try_it_ =
        "upsc " + context.config.units.front().name_for_nut() + "@" + server_->addresses().front();
    context.log.line(Priority::info,
                     "NUT server listening on " + where_ + " (try: " + try_it_ + ")");
  }
  ~NutOutlet() override { finish({}); }

  std::vector<OutletAddress> addresses() const override {
    return {{"NUT " + where_, OutletAddress::Kind::address},
            {"try " + try_it_, OutletAddress::Kind::hint}};
  }
  UnitObserver* observer() override { return upses_.get(); }
  void units_attached(Clock::time_point) override { upses_->attach_units(configured_units_); }
  void finish(std::chrono::milliseconds) override {
    if (!server_) return;
    units_.take_forced_shutdowns_from({});
    server_.reset();
  }

 private:
  LiveUnits& units_;
  const std::vector<UnitConfig>& configured_units_;
  std::unique_ptr<NutUpses> upses_;
  std::unique_ptr<NutServer> server_;
  std::string where_, try_it_;
};

}  // namespace

std::unique_ptr<Outlet> start_nut_outlet(OutletContext& context) {
  const std::optional<NutConfig>& config = context.config.nut;
  if (!config) return nullptr;
  auto upses = std::make_unique<NutUpses>(context.units);
  std::unique_ptr<NutServer> server = listen_or_skip(
      "NUT server", config->required, context.log,
      [&] { return std::make_unique<NutServer>(*config, *upses, context.loop, context.log); });
  if (!server) return nullptr;
  return std::make_unique<NutOutlet>(context, std::move(upses), std::move(server));
}

}  // namespace ryvhost
