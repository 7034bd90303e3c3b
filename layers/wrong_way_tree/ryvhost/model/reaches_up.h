// Fixture: a lower wing of the host that reaches up into the outlets.
#pragma once

#include "ryvhost/devices/device_types.h"
#include "ryvhost/net/live_units.h"
