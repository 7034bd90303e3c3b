// Fuzz target: LoadFromCache with arbitrary blobs, through both of its
// forms, on an NXR that already holds a restored round.
//
// A blob of any length but the record's is refused: false, no byte of the
// device object changed, nothing published or saved. A blob of the record's
// length is taken whole: true, the record, the published copy and the saved
// copy are the blob except the round stamp, and every signal reads the float
// at its place in the blob.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/host_services.h"
#include "line/le_bytes.h"
#include "nxr/nxr.h"

namespace {

constexpr std::size_t kStampAt = offsetof(NXR_Data_t, round_stamp);

struct SignalAt {
  const char* name;
  std::size_t offset;
};
constexpr SignalAt kSignals[] = {
    {"in_va", 4},   {"in_vb", 8},   {"in_vc", 12},  {"out_va", 16}, {"out_vb", 20}, {"out_vc", 24},
    {"out_ia", 28}, {"out_ib", 32}, {"out_ic", 36}, {"dc_v", 40},   {"dc_v2", 51},
};

class KeepingServices : public ryv::HostServices {
 public:
  bool publish(RyvVDevice& /*dev*/, int id, const unsigned char* bytes, unsigned long len,
               bool /*flag*/) override {
    FUZZ_REQUIRE(id == kNxrPublishId);
    published.emplace_back(bytes, bytes + len);
    return true;
  }
  bool save_history(RyvVDevice& /*dev*/, const unsigned char* bytes, unsigned long len) override {
    saved.emplace_back(bytes, bytes + len);
    return true;
  }
  std::vector<std::vector<unsigned char>> published, saved;
};

// The blob, or the record, outside the round stamp.
bool same_but_stamp(const unsigned char* a, const unsigned char* b) {
  return std::memcmp(a, b, kStampAt) == 0;
}

// Every byte of the device object, its virtual table pointer included.
std::vector<unsigned char> object_bytes(const NXR& dev) {
  const auto* begin = static_cast<const unsigned char*>(static_cast<const void*>(&dev));
  return {begin, begin + sizeof(NXR)};
}

void restore(NXR& dev, KeepingServices& services, const std::uint8_t* data, std::size_t size,
             bool as_string) {
  const std::vector<unsigned char> before = object_bytes(dev);
  services.published.clear();
  services.saved.clear();
  const bool taken = as_string
                         ? dev.LoadFromCache(std::string(reinterpret_cast<const char*>(data), size))
                         : dev.LoadFromCache(data, static_cast<int>(size));

  if (size != sizeof(NXR_Data_t)) {
    FUZZ_REQUIRE(!taken);
    FUZZ_REQUIRE(object_bytes(dev) == before);
    FUZZ_REQUIRE(services.published.empty() && services.saved.empty());
    return;
  }
  FUZZ_REQUIRE(taken);
  FUZZ_REQUIRE(dev.data_ready);
  const unsigned char* record = dev.record_bytes();
  FUZZ_REQUIRE(same_but_stamp(record, data));
  FUZZ_REQUIRE(services.published.size() == 1 && services.saved.size() == 1);
  for (const auto* copy : {&services.published[0], &services.saved[0]}) {
    FUZZ_REQUIRE(copy->size() == sizeof(NXR_Data_t));
    FUZZ_REQUIRE(std::memcmp(copy->data(), record, sizeof(NXR_Data_t)) == 0);
  }
  for (const SignalAt& signal : kSignals) {
    const float value = dev.Get_Value(0, signal.name);
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    FUZZ_REQUIRE(bits == ryv::get_le(data + signal.offset, 4));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ryv::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A sane earlier round that a refused blob must leave in place.
  std::vector<unsigned char> earlier(sizeof(NXR_Data_t));
  for (std::size_t k = 0; k < earlier.size(); ++k) earlier[k] = static_cast<unsigned char>(k);

  for (const bool as_string : {false, true}) {
    KeepingServices services;
    NXR dev;
    dev.set_services(&services);
    restore(dev, services, earlier.data(), earlier.size(), as_string);
    restore(dev, services, data, size, as_string);
    dev.set_services(nullptr);
  }
  return 0;
}
