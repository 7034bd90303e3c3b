// nxr.so as the host sees it: loaded with dlopen, entered by get_providers.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "host/pmbus_protocol.h"
#include "line/le_bytes.h"
#include "testing/captured_stdout.h"
#include "testing/recording_services.h"

namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

// Objects a test gets from the plug-in run code inside the library, so they must be gone before
// TearDown unloads it; locals of a test body are, since they die when the body returns.
class LoadedPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves undefined functions here, so a missing one fails the load instead of a
    // later call.
    handle = dlopen(NXR_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    get_providers = reinterpret_cast<GetProviders>(dlsym(handle, "get_providers"));
    ASSERT_NE(get_providers, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp failed, so the handle may still be null.
    if (handle != nullptr) dlclose(handle);
  }
  void* handle = nullptr;
  GetProviders get_providers = nullptr;
};

TEST_F(LoadedPlugin, EachCallGivesOneNewNxrProvider) {
  auto first = get_providers();
  auto second = get_providers();
  ASSERT_EQ(first.size(), 1U);
  ASSERT_EQ(second.size(), 1U);
  ASSERT_NE(first[0], nullptr);
  EXPECT_NE(first[0].get(), second[0].get());
  const Provider& provider = *first[0];
  // Itanium ABI name: the length, 3 + 8 = 11, then the identifier, which also shows that the class
  // is in no namespace.
  EXPECT_EQ(std::string(typeid(provider).name()), "11NXRProvider");
  EXPECT_NE(dynamic_cast<RyvSPDeviceProvider*>(first[0].get()), nullptr);
}

TEST_F(LoadedPlugin, DevicesWorkThroughTheBaseAndOutliveTheirProvider) {
  ryv::testing::RecordingServices host;
  ryv::testing::ScopedDefaultServices scope(host);
  std::unique_ptr<RyvSPDevice> a, b;
  {
    auto providers = get_providers();
    auto* provider = dynamic_cast<RyvSPDeviceProvider*>(providers[0].get());
    ASSERT_NE(provider, nullptr);
    a.reset(provider->create());
    b.reset(provider->create());
  }  // the provider is gone; the devices stay
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a.get(), b.get());
  for (RyvSPDevice* dev : {a.get(), b.get()}) {
    EXPECT_EQ(dev->DeviceType(), "nxr");
    EXPECT_EQ(dev->baud_rate, 9600);
    EXPECT_EQ(dev->device_option, 1);
    EXPECT_EQ(static_cast<PMBusProtocol*>(dev)->transport_option, 16);
    EXPECT_FALSE(dev->data_ready);
  }
  EXPECT_TRUE(host.calls.empty());

  std::string cached(1641, '\0');
  // The period of 251 is out of step with 256, so bytes moved by 256 would show; byte 251 is 0
  // again and byte 1634 is 128.
  for (std::size_t i = 0; i < cached.size(); ++i) cached[i] = static_cast<char>(i % 251);
  {
    const ryv::testing::CapturedStdout quiet;
    ASSERT_TRUE(a->LoadFromCache(cached));
  }
  EXPECT_TRUE(a->data_ready);
  EXPECT_FALSE(b->data_ready);

  std::vector<unsigned char> expected(cached.begin(), cached.end());
  // The last seven bytes (1634 + 7 = 1641) are expected to be restamped from the loaded round
  // time, not kept as the cached 128 to 134.
  ryv::put_le(expected.data() + 1634, static_cast<std::uint64_t>(get_ttime(a->round_time)), 7);
  const auto published = host.of("publish");
  const auto saved = host.of("save_history");
  ASSERT_EQ(published.size(), 1U);
  ASSERT_EQ(saved.size(), 1U);
  EXPECT_EQ(published[0].level, 5124);
  EXPECT_EQ(published[0].bytes, expected);
  EXPECT_EQ(saved[0].bytes, expected);
  a.reset();  // deleted through the base, after the provider
  b.reset();
}

}  // namespace
