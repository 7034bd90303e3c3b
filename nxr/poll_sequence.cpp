// The poll round: 25 command/answer exchanges that fill the record.
#include "nxr/nxr.h"

int NXR::RefreshStatus() {
  RyvSPDevice::RefreshStatus();
  current_cmd = 0x41;
  write_pmbus_cmd(0x2A, 0x41);
  return 1;
}

int NXR::process_payload() { return 1; }
