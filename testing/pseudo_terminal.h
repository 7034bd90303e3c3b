// Test fixture: a pseudo-terminal whose master side the test holds, playing
// the far end of a serial line, while the port under test opens slave().
// The master closes on destruction, or earlier by close(), which the slave
// sees as a hang-up.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace ryv::testing {

class PseudoTerminal {
 public:
  PseudoTerminal() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    char name[128] = {};
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, name, sizeof name) != 0)
      throw std::runtime_error("no pseudo-terminal");
    slave_ = name;
  }
  ~PseudoTerminal() { close(); }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  const std::string& slave() const { return slave_; }
  void close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }
  // Puts `bytes` on the line, to arrive at the slave.
  void write(std::span<const unsigned char> bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The next `n` bytes the slave sent; fewer if the line ends first.
  std::string read(std::size_t n) const {
    std::string got(n, '\0');
    for (std::size_t at = 0; at < n;) {
      const ssize_t r = ::read(master_, got.data() + at, n - at);
      if (r <= 0) return got.substr(0, at);
      at += static_cast<std::size_t>(r);
    }
    return got;
  }

 private:
  int master_;
  std::string slave_;
};

}  // namespace ryv::testing
