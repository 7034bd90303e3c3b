#include "ryvhost/app/outlet_table.h"

#include "ryvhost/net/http/http_outlet.h"
#include "ryvhost/net/mqtt/mqtt_outlet.h"
#include "ryvhost/net/nut/nut_outlet.h"

namespace ryvhost {

std::span<const StartOutlet> outlet_table() {
  // NUT first: the power state of the others takes its clients' FSD.
  static constexpr StartOutlet kOutlets[] = {
      &start_nut_outlet,
      &start_http_outlet,
      &start_mqtt_outlet,
  };
  return kOutlets;
}

}  // namespace ryvhost
