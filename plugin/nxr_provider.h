// Plug-in entry: the provider list the host asks for, and the factory of
// NXR devices.
//
// plugin/ owns get_providers() (the one exported C-linkage symbol of nxr.so)
// and NXRProvider. The library keeps no state: every call of get_providers
// makes a new provider, and devices may outlive their provider.
#pragma once

#include <memory>
#include <vector>

#include "host/ryv_device.h"

class NXRProvider : public RyvSPDeviceProvider {
 public:
  NXRProvider();
  ~NXRProvider() override;
  // A new NXR in its constructed state; the caller owns it.
  RyvSPDevice* create() const override;
};

#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers();
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
