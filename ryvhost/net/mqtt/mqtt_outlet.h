// The MQTT publisher as an outlet (ryvhost/net/outlet.h): the site's
// "mqtt" member.
#pragma once

#include <memory>

#include "ryvhost/net/outlet.h"

namespace ryvhost {

// Null without an "mqtt" member. Throws std::runtime_error when the
// publisher cannot be set up: a site that asks for MQTT does not run
// without it.
std::unique_ptr<Outlet> start_mqtt_outlet(OutletContext& context);

}  // namespace ryvhost
