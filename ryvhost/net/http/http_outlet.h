// The HTTP side as an outlet (ryvhost/net/outlet.h): the site's "http"
// member, serving the dashboard, the metrics and the JSON API.
#pragma once

#include <memory>

#include "ryvhost/net/outlet.h"

namespace ryvhost {

// Null without an "http" member, or when a server that is not required
// cannot listen (logged). Throws std::runtime_error when a required one
// cannot.
std::unique_ptr<Outlet> start_http_outlet(OutletContext& context);

}  // namespace ryvhost
