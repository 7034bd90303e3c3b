#include "ryvhost/net/mqtt/mqtt_outlet.h"

#include "ryvhost/net/mqtt/mqtt_publisher.h"

namespace ryvhost {
namespace {

class MqttOutlet : public Outlet {
 public:
  MqttOutlet(OutletContext& context, std::unique_ptr<MqttPublisher> publisher)
      : publisher_(std::move(publisher)) {
    context.units.add_host_figures([publisher = publisher_.get()](HostMetrics& host) {
      host.mqtt_refused_publishes = publisher->refused_publishes();
    });
  }

  UnitObserver* observer() override { return publisher_.get(); }
  void units_attached(Clock::time_point now) override { publisher_->start(now); }
  void after_commit() override { publisher_->after_commit(); }
  void finish(std::chrono::milliseconds limit) override { publisher_->finish(limit); }

 private:
  std::unique_ptr<MqttPublisher> publisher_;
};

}  // namespace

std::unique_ptr<Outlet> start_mqtt_outlet(OutletContext& context) {
  if (!context.config.mqtt) return nullptr;
  return std::make_unique<MqttOutlet>(
      context, std::make_unique<MqttPublisher>(*context.config.mqtt, context.units, context.history,
                                               context.history_reads, context.loop, context.log));
}

}  // namespace ryvhost
