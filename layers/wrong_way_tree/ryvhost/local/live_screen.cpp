// Fixture: a host file that reads the NXR record outside the devices wing.
#include "nxr/nxr_data.h"
