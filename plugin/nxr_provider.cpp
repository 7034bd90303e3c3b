#include "plugin/nxr_provider.h"

#include "nxr/nxr.h"

NXRProvider::NXRProvider() = default;
NXRProvider::~NXRProvider() = default;

RyvSPDevice* NXRProvider::create() const { return new NXR(); }

// The host's entry point returns a C++ type through C linkage by design.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
std::vector<std::shared_ptr<Provider>> get_providers() {
  std::vector<std::shared_ptr<Provider>> providers;
  providers.push_back(std::shared_ptr<Provider>(std::make_shared<NXRProvider>()));
  return providers;
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
