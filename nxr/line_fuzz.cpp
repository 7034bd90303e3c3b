// Fuzz target: bytes from the serial line into an NXR, through its real
// transport: frame decoding, confirmation, repeats and time-outs, and the
// poll path behind them, with round starts and time moving on in between.
//
// Beyond what the sanitizers catch: block_index_ never exceeds 11, the
// answer frame is reachable only while process_payload() runs, every saved
// round took 25 accepted answers, and every record the device publishes is
// the one it then saves.
//
// Input: a sequence of steps, each led by one byte:
//   op % 4 == 0   RefreshStatus()
//   op % 4 == 1   the clock moves on by (next byte) * 10 ms; due time-outs run
//   otherwise     the next (next byte) bytes arrive from the line
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "host/host_services.h"
#include "nxr/nxr.h"

namespace {

class RecordKeeper : public ryv::HostServices {
 public:
  bool publish(RyvVDevice& /*dev*/, int /*id*/, const unsigned char* bytes, unsigned long len,
               bool /*flag*/) override {
    published.assign(bytes, bytes + len);
    return true;
  }
  bool save_history(RyvVDevice& /*dev*/, const unsigned char* bytes, unsigned long len) override {
    FUZZ_REQUIRE(std::vector<unsigned char>(bytes, bytes + len) == published);
    ++saved;
    return true;
  }
  std::vector<unsigned char> published;
  unsigned long saved = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ryv::fuzz::silence_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RecordKeeper services;
  NXR dev;
  dev.set_services(&services);
  PMBusProtocol::Clock::time_point now{};
  dev.set_clock([&now] { return now; });

  ryv::fuzz::Input input(data, size);
  while (!input.empty()) {
    const std::uint8_t op = input.byte();
    if (op % 4 == 0) {
      dev.RefreshStatus();
    } else if (op % 4 == 1) {
      now += std::chrono::milliseconds(10 * input.byte());
      dev.on_timer(now);
    } else {
      std::vector<std::uint8_t> bytes = input.bytes(input.byte());
      dev.process(bytes.data(), bytes.size());
    }
    FUZZ_REQUIRE(dev.block_index_ <= 11);
    FUZZ_REQUIRE(dev.rx_frame == nullptr);
    const auto& counters = dev.counters();
    FUZZ_REQUIRE(counters.answers - counters.rejected >= 25 * services.saved);
  }
  dev.set_services(nullptr);
  return 0;
}
