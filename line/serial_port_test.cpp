// The termios port on a pseudo-terminal: how it is set up, who may open it,
// what it refuses, and what its reads report.
#include "line/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "testing/pseudo_terminal.h"

namespace {

using ryv::line::Line;
using ryv::serial::TermiosLine;
using ryv::testing::PseudoTerminal;

// Waits until `fd` is readable; false after two seconds.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 2000) == 1;
}

TEST(TermiosLine, IsOpenedRawAtTheSpeedAndParityAsked) {
  // A pseudo-terminal keeps no PARENB (it has no wire to check), so the
  // parity shows in the input check and the odd flag.
  const struct {
    EnumParity parity;
    tcflag_t input_check;
    tcflag_t odd;
  } rows[] = {
      {PARITY_NONE, 0, 0},
      {PARITY_ODD, INPCK, PARODD},
      {PARITY_EVEN, INPCK, 0},
  };
  // Each row gets a new pseudo-terminal, so no settings or lock carry over from the row before.
  for (const auto& row : rows) {
    const PseudoTerminal pty;
    TermiosLine port;
    std::string error;
    ASSERT_EQ(port.open({.path = pty.slave(), .baud = 19200, .parity = row.parity}, error),
              Line::Opened::kOpen)
        << error;
    termios tio{};
    ASSERT_EQ(::tcgetattr(port.fd(), &tio), 0);
    // open_line sets INPCK for either parity but PARODD for odd alone, so these two flags together
    // tell the three rows apart.
    EXPECT_EQ(tio.c_iflag & INPCK, row.input_check);
    EXPECT_EQ(tio.c_cflag & PARODD, row.odd);
    // Masking both fields at once checks two things: the size bits must be CS8, and CSTOPB must be
    // clear, which means one stop bit.
    EXPECT_EQ(tio.c_cflag & (CSIZE | CSTOPB), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(::cfgetispeed(&tio), static_cast<speed_t>(B19200));
    EXPECT_EQ(tio.c_lflag & ICANON, 0U);
    // O_NONBLOCK belongs to the open file and not to the termios settings, so it is read back with
    // fcntl.
    EXPECT_NE(::fcntl(port.fd(), F_GETFL) & O_NONBLOCK, 0);
  }
}

TEST(TermiosLine, BelongsToOneOpenerUntilItIsClosed) {
  const PseudoTerminal pty;
  TermiosLine first, second;
  std::string error;
  ASSERT_EQ(first.open({.path = pty.slave()}, error), Line::Opened::kOpen) << error;
  // Exclusive mode may already refuse the open with EBUSY; a privileged process gets past that and
  // is stopped by flock, which also conflicts between two opens within one process. Both ways give
  // the same text, so the test holds for either kind of user.
  EXPECT_EQ(second.open({.path = pty.slave()}, error), Line::Opened::kFailed);
  EXPECT_EQ(error, "is in use by another process");
  EXPECT_FALSE(second.is_open());
  EXPECT_EQ(second.fd(), -1);
  first.close();
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(first.fd(), -1);
  // open_line writes the error only on failure, so the old refusal would otherwise still be there
  // to be printed below.
  error.clear();
  // The pseudo-terminal stays open throughout, so this succeeds only if first.close() gave up both
  // the lock and the exclusive mode.
  EXPECT_EQ(second.open({.path = pty.slave()}, error), Line::Opened::kOpen) << error;
}

// Each row stops at a different check. The rate is looked up before the path is opened, so
// /dev/null at 14400 reports the rate and not that it is no terminal.
TEST(TermiosLine, RefusesWhatIsNoSerialLine) {
  const struct {
    const char* path;
    int baud;
    const char* error;
  } rows[] = {
      {"/nonexistent/tty", 9600, "open: No such file or directory"},
      {"/dev/null", 9600, "not a terminal, so not a serial line"},
      {"/dev/null", 14400, "baud rate 14400 is not a standard rate"},
  };
  for (const auto& row : rows) {
    TermiosLine port;
    std::string error;
    EXPECT_EQ(port.open({.path = row.path, .baud = row.baud}, error), Line::Opened::kFailed)
        << row.path;
    EXPECT_EQ(error, row.error) << row.path;
    EXPECT_FALSE(port.is_open()) << row.path;
  }
}

TEST(TermiosLine, ReadsTellWaitingInputFlushedInputAndAHangUp) {
  PseudoTerminal pty;
  TermiosLine port;
  std::string error;
  ASSERT_EQ(port.open({.path = pty.slave()}, error), Line::Opened::kOpen) << error;
  unsigned char got[16];
  EXPECT_EQ(port.read(got, sizeof got), -1);
  EXPECT_EQ(errno, EAGAIN);

  const unsigned char sent[] = {'~', '2', '0', '\r'};
  ASSERT_EQ(port.write(sent, sizeof sent), static_cast<long>(sizeof sent));
  EXPECT_EQ(pty.read(4), "~20\r");

  const unsigned char ab[] = {'a', 'b'};
  pty.write(ab);
  // The port does not block, so reading before the bytes have arrived would give EAGAIN.
  ASSERT_TRUE(readable(port.fd()));
  ASSERT_EQ(port.read(got, sizeof got), 2);
  EXPECT_EQ(std::string(got, got + 2), "ab");

  pty.write(ab);
  // The bytes must have arrived before the flush; any that came after it would be found by the
  // read below.
  ASSERT_TRUE(readable(port.fd()));
  port.flush_input();
  EXPECT_EQ(port.read(got, sizeof got), -1);
  EXPECT_EQ(errno, EAGAIN);

  pty.close();
  EXPECT_EQ(port.read(got, sizeof got), 0);  // a hang-up
}

}  // namespace
