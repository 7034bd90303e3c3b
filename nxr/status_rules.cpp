// The built-in status rules, reported every completed round.
#include "nxr/nxr.h"

void NXR::RunCheckThreshold() {}
