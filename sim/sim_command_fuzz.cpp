// Fuzz target: the simulator's command parser. Arbitrary bytes arrive as
// commands in arbitrary pieces, under options and faults that the input
// chooses, with time moving on between pieces.
//
// Beyond what the sanitizers catch: a new command drops what was still
// queued, so no more than one answer is ever pending; the record image of
// the UPS's truth never gains bytes where no answer is stored (the data id
// and the round stamp); the counters stay consistent.
//
// Input: address, version, 0x43 size, 0x44 size, fault byte (bit 7: faults
// at the rate of the low 7 bits / 127, drawn from every kind), seed; then
// pieces, each a length byte and that many bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/fuzz_input.h"
#include "line/frame_codec.h"
#include "sim/nxr_sim.h"

namespace {

namespace frame = ryv::frame;

// The backlog a unit keeps, and then one more command's answer at its
// longest: an echo of the longest command, another unit's answer and the
// answer itself twice (the data flag and 100 status bytes each).
constexpr std::size_t kLongestAnswer = frame::kOverheadChars + 2 * (1 + 100);
constexpr std::size_t kMaxPending =
    nxr_sim::kMaxBacklogBytes + frame::kMaxFrameChars + 3 * kLongestAnswer;

std::optional<nxr_sim::Scenario> g_scenario;

nxr_sim::Options options_from(ryv::fuzz::Input& input) {
  nxr_sim::Options options;
  options.address = input.byte();
  options.version = input.byte();
  options.size_43 = 25 + 2 * (input.byte() % 3);
  options.size_44 = 92 + input.byte() % 9;
  const std::uint8_t faults = input.byte();
  if ((faults & 0x80) != 0) options.fault_rate = (faults & 0x7F) / 127.0;
  options.seed = input.byte();
  options.pace = false;
  return options;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  ryv::fuzz::silence_diagnostics();
  g_scenario = nxr_sim::parse_scenario(nxr_sim::default_scenario_json());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ryv::fuzz::Input input(data, size);
  nxr_sim::Simulator sim(*g_scenario, options_from(input));
  nxr_sim::Clock::time_point now{};
  sim.set_clock([&now] { return now; });

  while (!input.empty()) {
    const std::uint8_t piece = input.byte();
    const auto bytes = input.bytes(piece);
    sim.receive(bytes.data(), bytes.size());
    now += std::chrono::milliseconds(50 * (piece % 8));
    sim.on_timer(now);

    FUZZ_REQUIRE(sim.pending() <= kMaxPending);
    const auto& c = sim.counters();
    FUZZ_REQUIRE(c.answers <= c.commands && c.faults <= c.answers && c.rounds <= c.commands);
    const auto& truth = sim.truth();
    for (std::size_t k = 0; k < 4; ++k) FUZZ_REQUIRE(truth[k] == 0);
    for (std::size_t k = offsetof(NXR_Data_t, round_stamp); k < truth.size(); ++k)
      FUZZ_REQUIRE(truth[k] == 0);
  }
  return 0;
}
