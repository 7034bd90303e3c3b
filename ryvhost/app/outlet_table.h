// The network outlets the host has, in the order they start and take the
// round's news (ryvhost/net/outlet.h says what an outlet is).
#pragma once

#include <span>

#include "ryvhost/net/outlet.h"

namespace ryvhost {

std::span<const StartOutlet> outlet_table();

}  // namespace ryvhost
