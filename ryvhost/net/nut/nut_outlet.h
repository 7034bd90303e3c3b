// The NUT server as an outlet (ryvhost/net/outlet.h): the site's "nut"
// member, its units as NUT's UPSes.
#pragma once

#include <memory>

#include "ryvhost/net/outlet.h"

namespace ryvhost {

// Null without a "nut" member, or when a server that is not required
// cannot listen (logged). Throws std::runtime_error when a required one
// cannot.
std::unique_ptr<Outlet> start_nut_outlet(OutletContext& context);

}  // namespace ryvhost
