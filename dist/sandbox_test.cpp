// The host under the memory rule of its systemd unit (MemoryDenyWriteExecute):
// the kernel's own form of it (PR_SET_MDWE, Linux 6.3 and later, kept across
// execve) refuses memory both writable and executable, and memory made
// executable later, as the unit's system call filter does. Loading the
// plug-in with dlopen must still work under it.
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/scratch_dir.h"

#ifndef PR_SET_MDWE
#define PR_SET_MDWE 65
#define PR_GET_MDWE 66
#endif
#ifndef PR_MDWE_REFUSE_EXEC_GAIN
#define PR_MDWE_REFUSE_EXEC_GAIN 1
#endif

namespace {

using namespace std::chrono_literals;

TEST(Sandbox, TheHostLoadsItsPlugInWithoutWritableExecutableMemory) {
  if (::prctl(PR_GET_MDWE, 0L, 0L, 0L, 0L) < 0) GTEST_SKIP() << "this kernel has no PR_SET_MDWE";
  // Set in the child only, just before it starts the host.
  ryv::testing::ScratchDir dir("ryv-sandbox");
  ryv::testing::ChildProcess host({RYVHOST_PATH, "run", "--rounds", "2", "--lines"}, dir.path(),
                                  [] {
                                    ::prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L);
                                    ::prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0L, 0L, 0L);
                                  });
  EXPECT_EQ(host.wait(60s), 0) << host.err();
  EXPECT_NE(host.out().find("ups-1"), std::string::npos) << host.out();
}

}  // namespace
