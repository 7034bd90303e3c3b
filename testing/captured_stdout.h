// Test fixture: everything written to std::cout (or the stream given, such
// as std::cerr) during the fixture's life is collected instead of printed;
// the stream's buffer comes back on destruction.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace ryv::testing {

class CapturedStdout {
 public:
  explicit CapturedStdout(std::ostream& stream = std::cout)
      : stream_(stream), previous_(stream.rdbuf(sink_.rdbuf())) {}
  ~CapturedStdout() { stream_.rdbuf(previous_); }
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

  std::string text() const { return sink_.str(); }
  // The lines written so far, each without its '\n'; a last line without an
  // end of line is kept as it is, so a missing '\n' still shows.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string all = sink_.str();
    std::size_t start = 0;
    while (start < all.size()) {
      const auto end = all.find('\n', start);
      if (end == std::string::npos) {
        out.push_back(all.substr(start) + "<no end of line>");
        break;
      }
      out.push_back(all.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }
  void clear() { sink_.str(""); }

 private:
  std::ostringstream sink_;
  std::ostream& stream_;
  std::streambuf* previous_;
};

}  // namespace ryv::testing
