// Fixture: the one host file that may know the NXR record.
#include "nxr/nxr_data.h"
#include "ryvhost/unit.h"
