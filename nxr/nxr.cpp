#include "nxr/nxr.h"

NXR::NXR() : block_index_(0), signal_values_(false) {
  device_type = "nxr";
  baud_rate = 9600;
  transport_option = 16;
  device_option = 1;
}

NXR::~NXR() = default;
