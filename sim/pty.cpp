// A pseudo-terminal pair for the simulator to serve.
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "sim/nxr_sim.h"

namespace nxr_sim {
namespace {

// Opens a pseudo-terminal pair, sets the slave to raw mode and the master to non-blocking, and
// closes both in the destructor. The object holds the slave open itself, because on Linux reading
// a master whose slave nobody has open fails with EIO. A failed step throws with the errno of that
// step.
[[noreturn]] void fail(const char* step) {
  throw std::system_error(errno, std::generic_category(), std::string("pseudo-terminal: ") + step);
}

}  // namespace

PtyPair::PtyPair() {
  try {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname");
    slave_path_ = name;
    slave_keep_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_keep_ < 0) fail("open slave");
    termios tio{};
    if (::tcgetattr(slave_keep_, &tio) != 0) fail("tcgetattr");
    ::cfmakeraw(&tio);
    if (::tcsetattr(slave_keep_, TCSANOW, &tio) != 0) fail("tcsetattr");
    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
  } catch (...) {
    // No destructor runs for an object whose constructor threw, so descriptors already opened are
    // released here. The exception took its errno earlier, so closing cannot change it.
    close();
    throw;
  }
}

PtyPair::~PtyPair() { close(); }

void PtyPair::close() {
  if (slave_keep_ >= 0) ::close(slave_keep_);
  if (master_ >= 0) ::close(master_);
  slave_keep_ = master_ = -1;
}

}  // namespace nxr_sim
