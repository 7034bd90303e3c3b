// Fixture: a framework header that reaches up into a device.
#pragma once

#include "host/ryv_device.h"
#include "nxr/nxr.h"
