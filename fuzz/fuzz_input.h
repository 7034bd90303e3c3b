// Fuzzing: what every fuzz target shares.
//
// fuzz/ owns the machinery around the fuzz targets: this header (the entry
// points and a reader of the input bytes), the replay driver that runs a
// target over files as a normal test (replay_main.cpp), the script that runs
// every fuzzer (run-fuzzers.sh), the seed corpora (corpus/<target>/, made
// by make_seeds.py) and every input that ever failed (regressions/<target>/).
// The targets themselves sit next to what they fuzz, as *_fuzz.cpp.
//
// A target defines LLVMFuzzerTestOneInput (and, when it needs set-up,
// LLVMFuzzerInitialize). It checks its own invariants with FUZZ_REQUIRE,
// which aborts, so a broken invariant is a crash to the fuzzer and a failed
// test to the replay driver alike.
//
// Threads: one input at a time, on the caller's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);

#define FUZZ_REQUIRE(condition)                                            \
  do {                                                                     \
    if (!(condition)) ::ryv::fuzz::broken(#condition, __FILE__, __LINE__); \
  } while (false)

namespace ryv::fuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

// The diagnostic lines that devices and the transport write to std::cout and
// std::cerr are of no use while fuzzing and cost most of the time: they are
// dropped. The fuzzer's own reports and FUZZ_REQUIRE do not use the streams.
inline void silence_diagnostics() {
  std::cout.setstate(std::ios::badbit);
  std::cerr.setstate(std::ios::badbit);
}

// Reads an input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t remaining() const { return size_ - at_; }

  std::uint8_t byte() { return empty() ? 0 : data_[at_++]; }
  // Least significant byte first.
  std::uint16_t u16() {
    const std::uint8_t low = byte();
    return static_cast<std::uint16_t>(low | byte() << 8);
  }
  // Up to `n` bytes, fewer at the end of the input.
  std::vector<std::uint8_t> bytes(std::size_t n) {
    n = std::min(n, remaining());
    std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
    at_ += n;
    return out;
  }
  // Everything up to the next `separator` (which is consumed), or to the end.
  std::string text_until(char separator) {
    const auto* begin = reinterpret_cast<const char*>(data_ + at_);
    const std::string_view rest(begin, remaining());
    const std::size_t end = std::min(rest.find(separator), rest.size());
    at_ += std::min(end + 1, rest.size());
    return std::string(rest.substr(0, end));
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace ryv::fuzz
