#include "ryvhost/core/device_log.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "ryvhost/base/text_format.h"
#include "testing/scratch_dir.h"

namespace {

// The file a descriptor stands for.
std::string identity(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// What devices write on either stream, C++ or C, goes to the file as the
// lines of the unit whose call wrote it, in order, and nowhere else; a
// line left open is ended when another unit writes.
TEST(DeviceLog, TakesWhatEachCallWroteAsItsUnitsLines) {
  const ryv::testing::ScratchDir dir("device-log");
  const auto file = dir.path() / "device.log";
  const std::string out_before = identity(STDOUT_FILENO), err_before = identity(STDERR_FILENO);
  {
    ryvhost::DeviceLog log(file, [] { return std::int64_t{0}; });
    std::cout << "rvSize is 0\n";
    std::fprintf(stderr, "port /dev/x: hung up\n");
    std::printf("test ini/yaml:");
    log.take("ups-1");
    std::cerr << "./ini/1.ini\n";
    log.take("ups-1");
    std::cout << "partial";
    log.take("ups-1");
    std::fputs("InitSetting 2\n", stdout);
    log.take("ups-2");
    std::cout << "after the units";
    EXPECT_FALSE(log.lost());
  }
  EXPECT_EQ(identity(STDOUT_FILENO), out_before);
  EXPECT_EQ(identity(STDERR_FILENO), err_before);
  const std::string at = ryvhost::local_time_text(0);
  EXPECT_EQ(read_text(file), at + " ups-1: rvSize is 0\n" +                    //
                                 at + " ups-1: port /dev/x: hung up\n" +       //
                                 at + " ups-1: test ini/yaml:./ini/1.ini\n" +  //
                                 at + " ups-1: partial\n" +                    //
                                 at + " ups-2: InitSetting 2\n" +              //
                                 at + " -: after the units\n");
}

// What goes to descriptors 1 and 2 around the streams reaches the pipe,
// which the loop waits on: readable while it waits, no longer once taken.
// What the streams took outside any call is taken at the end of a turn.
TEST(DeviceLog, WhatIsWrittenOutsideCallsIsTakenAsTheHostsOwn) {
  const ryv::testing::ScratchDir dir("device-log");
  const auto file = dir.path() / "device.log";
  {
    ryvhost::DeviceLog log(file, [] { return std::int64_t{0}; });
    const auto readable = [&log] {
      pollfd p{.fd = log.pipe_fd(), .events = POLLIN, .revents = 0};
      return ::poll(&p, 1, 0) == 1;
    };
    std::cout << "outside any call\n";
    EXPECT_FALSE(readable());
    log.flush_streams();
    const char raw[] = "around the streams\n";
    ASSERT_EQ(::write(STDERR_FILENO, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
    EXPECT_TRUE(readable());
    log.take_pipe();
    EXPECT_FALSE(readable());
  }
  const std::string at = ryvhost::local_time_text(0);
  EXPECT_EQ(read_text(file), at + " -: outside any call\n" + at + " -: around the streams\n");
}

}  // namespace
