// Fixture: a device header that includes below itself, as it may.
#pragma once

#include "host/pmbus_protocol.h"
#include "nxr/nxr_data.h"
