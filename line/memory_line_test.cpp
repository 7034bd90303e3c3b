// The in-memory line that transport tests stand on: it must show what a
// port shows where the transport looks (readiness, reads, a hang-up,
// failures).
#include "line/memory_line.h"

#include <poll.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ryv::line::Line;
using ryv::line::MemoryLine;

// The zero timeout makes this a look at the present state, not a wait. A negative descriptor,
// which fd() gives for a closed line, is skipped by poll and so counts as not readable.
bool readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(MemoryLine, IsReadableExactlyWhileAReadHasSomethingToTell) {
  MemoryLine line;
  ASSERT_TRUE(line.is_open());
  ASSERT_GE(line.fd(), 0);
  EXPECT_FALSE(readable(line.fd()));
  line.put_input("abc");
  EXPECT_TRUE(readable(line.fd()));
  unsigned char got[2];
  ASSERT_EQ(line.read(got, sizeof got), 2);
  EXPECT_EQ(std::string(got, got + 2), "ab");
  // Two of the three bytes are read, so "c" alone must keep the eventfd readable.
  EXPECT_TRUE(readable(line.fd()));
  ASSERT_EQ(line.read(got, sizeof got), 1);
  EXPECT_EQ(got[0], 'c');
  EXPECT_FALSE(readable(line.fd()));
  // On an open line, an empty queue is a failed read with EAGAIN, which keeps 0 free to mean a
  // hang-up.
  EXPECT_EQ(line.read(got, sizeof got), -1);
  EXPECT_EQ(errno, EAGAIN);

  line.put_input("x");
  line.flush_input();
  EXPECT_FALSE(readable(line.fd()));
  EXPECT_EQ(line.read(got, sizeof got), -1);

  line.put_input("y");
  line.hang_up();
  EXPECT_EQ(line.read(got, sizeof got), 1);  // what came before it
  // With the queue empty, the hang-up itself must still wake a poll loop, or the loop would never
  // make the read that returns 0.
  EXPECT_TRUE(readable(line.fd()));
  EXPECT_EQ(line.read(got, sizeof got), 0);
}

TEST(MemoryLine, ClosesOpensAgainAndFailsAsOrdered) {
  MemoryLine line;
  const unsigned char frame[] = {'~', '\r'};
  EXPECT_EQ(line.write(frame, 2), 2);
  line.fail_writes(EIO);
  EXPECT_EQ(line.write(frame, 2), -1);
  EXPECT_EQ(errno, EIO);
  // Only the first write is recorded; the one refused with EIO leaves no entry.
  EXPECT_EQ(line.writes(), std::vector<std::string>{"~\r"});

  line.put_input("stale");
  line.close();
  EXPECT_FALSE(line.is_open());
  EXPECT_EQ(line.fd(), -1);
  std::string error;
  line.refuse_open("open: No such file or directory");
  EXPECT_EQ(line.open({}, error), Line::Opened::kFailed);
  EXPECT_EQ(error, "open: No such file or directory");
  line.refuse_open("");
  EXPECT_EQ(line.open({}, error), Line::Opened::kOpen);
  EXPECT_EQ(line.input_waiting(), 0U);  // nothing of before the close
}

}  // namespace
