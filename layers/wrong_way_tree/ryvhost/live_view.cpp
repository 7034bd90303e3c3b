// Fixture: a host file that reads the NXR record outside nxr_unit.
#include "nxr/nxr_data.h"
