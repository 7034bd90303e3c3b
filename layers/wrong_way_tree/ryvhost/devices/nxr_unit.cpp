// Fixture: the host's wing that may know the NXR record.
#include "nxr/nxr_data.h"
#include "ryvhost/config/site_config.h"
