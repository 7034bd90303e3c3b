// Benchmarks of the driver, its transport and the host.
//
// bench/ owns the speed and memory figures of the system: one program per
// area (bench_*.cpp), built in Release and run by `make bench`. Nothing here
// is a test: the figures are printed, never asserted. This header holds what
// the programs share.
//
// Threads: every benchmark runs on the thread that Google Benchmark gives it.
#pragma once

#include <fstream>
#include <iostream>
#include <stdexcept>
#include <streambuf>

namespace ryv::bench {

// Sends everything written to std::cout during the scope's life to
// /dev/null, so the driver's diagnostic lines are formatted and written as
// always but do not mix with the figures, which go to the real standard
// output. The stream's buffer comes back on destruction.
class StdoutToDevNull {
 public:
  StdoutToDevNull() {
    if (sink_.open("/dev/null", std::ios::out) == nullptr)
      throw std::runtime_error("cannot open /dev/null");
    previous_ = std::cout.rdbuf(&sink_);
  }
  ~StdoutToDevNull() { std::cout.rdbuf(previous_); }
  StdoutToDevNull(const StdoutToDevNull&) = delete;
  StdoutToDevNull& operator=(const StdoutToDevNull&) = delete;

 private:
  std::filebuf sink_;
  std::streambuf* previous_ = nullptr;
};

}  // namespace ryv::bench
