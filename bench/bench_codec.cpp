// The frame codec: encoding a command, and decoding a stream of answers as
// the transport does, byte by byte, in megabytes per second of wire bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <benchmark/benchmark.h>

#include "line/frame_codec.h"

namespace {

namespace frame = ryv::frame;

// The payload sizes of one round's 25 answers (0x43 at its middle size).
std::vector<std::size_t> round_payload_sizes() {
  std::vector<std::size_t> sizes = {51, 27, 100};
  sizes.insert(sizes.end(), 11, 58);
  sizes.insert(sizes.end(), 11, 74);
  return sizes;
}

// The wire bytes of `rounds` rounds of answers, back to back.
std::vector<unsigned char> answer_stream(int rounds) {
  std::vector<unsigned char> stream, one;
  std::vector<unsigned char> info;
  unsigned char seed = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const std::size_t size : round_payload_sizes()) {
      info.assign(1 + size, 0);  // data flag, then the payload
      for (std::size_t k = 1; k < info.size(); ++k) info[k] = seed += 37;
      frame::encode(frame::Header{.ver = 0x20, .adr = 1, .cid1 = 0x2A, .cid2 = 0}, info.data(),
                    info.size(), one);
      stream.insert(stream.end(), one.begin(), one.end());
    }
  }
  return stream;
}

// A command with its index byte, as the 0xE1 and 0xE2 series send it.
void BM_EncodeCommand(benchmark::State& state) {
  std::vector<unsigned char> out;
  const unsigned char index = 7;
  for (auto _ : state) {
    frame::encode(frame::Header{.ver = 0x20, .adr = 1, .cid1 = 0x2A, .cid2 = 0xE1}, &index, 1, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_EncodeCommand);

constexpr int kStreamRounds = 8;

// Eight rounds of answers through one decoder, in reads of `state.range(0)`
// bytes (512 is what the transport reads at most at a time), as the
// transport feeds it.
void BM_DecodeAnswers(benchmark::State& state) {
  const std::vector<unsigned char> stream = answer_stream(kStreamRounds);
  const auto read_size = static_cast<std::size_t>(state.range(0));
  const std::size_t expected = round_payload_sizes().size() * kStreamRounds;
  frame::Decoder decoder;
  for (auto _ : state) {
    std::size_t frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += read_size) {
      const unsigned char* next = stream.data() + at;
      const unsigned char* end = stream.data() + std::min(stream.size(), at + read_size);
      while (next != end)
        if (decoder.push(next, end) == frame::Decoder::Event::kFrame) ++frames;
    }
    if (frames != expected) throw std::logic_error("answers were lost");
    benchmark::DoNotOptimize(decoder.decoded());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
  state.counters["frames"] = static_cast<double>(expected);
}
BENCHMARK(BM_DecodeAnswers)->Arg(512)->Arg(64);

// The same stream one byte per call.
void BM_DecodeAnswersByteByByte(benchmark::State& state) {
  const std::vector<unsigned char> stream = answer_stream(kStreamRounds);
  const std::size_t expected = round_payload_sizes().size() * kStreamRounds;
  frame::Decoder decoder;
  for (auto _ : state) {
    std::size_t frames = 0;
    for (const unsigned char byte : stream)
      if (decoder.push(byte) == frame::Decoder::Event::kFrame) ++frames;
    if (frames != expected) throw std::logic_error("answers were lost");
    benchmark::DoNotOptimize(decoder.decoded());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeAnswersByteByByte);

}  // namespace

BENCHMARK_MAIN();
