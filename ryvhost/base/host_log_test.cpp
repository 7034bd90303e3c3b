#include "ryvhost/base/host_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ryvhost::HostLog;
using ryvhost::Priority;

// A pipe standing in for standard error; what the log wrote comes back.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int write_end() const { return fds_[1]; }
  std::string read_all() const {
    std::string text;
    char bytes[4096];
    for (ssize_t n; (n = ::read(fds_[0], bytes, sizeof bytes)) > 0;)
      text.append(bytes, static_cast<std::size_t>(n));
    return text;
  }
  // "<device>:<inode>" of the descriptor, as the service manager sets it.
  static std::string identity(int fd, ino_t inode_offset = 0) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + inode_offset);
  }

 private:
  int fds_[2] = {-1, -1};
};

const struct {
  Priority priority;
  std::string name;
  const char* journal_prefix;  // syslog's number, which the journal reads
} kLevels[] = {{Priority::error, "error", "<3>"},
               {Priority::warning, "warning", "<4>"},
               {Priority::notice, "notice", "<5>"},
               {Priority::info, "info", "<6>"},
               {Priority::debug, "debug", "<7>"}};

// Only the stream that JOURNAL_STREAM names gets the priority prefix, and
// every line on it carries its own.
TEST(HostLog, LinesCarryTheirPriorityPrefixOnlyWhenStandardErrorIsTheJournal) {
  const Pipe err, other;
  const std::string id = Pipe::identity(err.write_end());
  const struct {
    const char* what;
    std::optional<std::string> journal_stream;  // none: unset
    bool journal;
  } cases[] = {
      {"the journal's stream", id, true},
      {"another stream (redirected since)", Pipe::identity(other.write_end()), false},
      {"the same device, another inode", Pipe::identity(err.write_end(), 1), false},
      {"unset", std::nullopt, false},
      {"empty", "", false},
      {"not numbers", "pipe:stream", false},
      {"no inode", id.substr(0, id.find(':') + 1), false},
      {"more after the inode", id + ":1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool journal = ryvhost::is_journal_stream(
        err.write_end(), c.journal_stream ? c.journal_stream->c_str() : nullptr);
    EXPECT_EQ(journal, c.journal);
    HostLog log(err.write_end(), {.level = Priority::debug, .journal = journal});
    std::string expected;
    for (const auto& l : kLevels) {
      log.line(l.priority, "line");
      if (journal) expected += l.journal_prefix;
      expected += "ryvhost: line\n";
    }
    log.unit(Priority::warning, "ups-1", 7, "link down: silent");
    expected +=
        std::string(journal ? "<4>" : "") + "ryvhost: ups-1 (data id 7): link down: silent\n";
    EXPECT_EQ(err.read_all(), expected);
  }
}

TEST(HostLog, LinesLessUrgentThanTheLevelAreDropped) {
  EXPECT_EQ(ryvhost::priority_named("warn"), std::nullopt);
  EXPECT_EQ(ryvhost::priority_named("Info"), std::nullopt);
  for (const auto& level : kLevels) {
    SCOPED_TRACE(level.name);
    EXPECT_EQ(ryvhost::priority_named(level.name), level.priority);
    std::ostringstream out;
    HostLog log(out, {.level = level.priority});
    std::string expected;
    for (const auto& l : kLevels) {
      log.unit(l.priority, "u", 1, l.name);
      if (l.priority <= level.priority) expected += "ryvhost: u (data id 1): " + l.name + "\n";
    }
    EXPECT_EQ(out.str(), expected);
  }
}

// A message carries texts of devices, rule files and clients: one that
// holds a line end or an escape is still one line, and commands no
// terminal.
TEST(HostLog, EveryMessageIsOneLineWhateverItsTextsHold) {
  std::ostringstream out;
  HostLog log(out, {.level = Priority::debug, .journal = true});
  log.unit(Priority::warning, "ups-1", 1,
           "link down: \x1b[2Jno answer\n<3>ryvhost: ups-2 (data id 2): forged\xFF");
  log.line(Priority::info, "NUT: login of user \"a\rb\"");
  EXPECT_EQ(out.str(),
            "<4>ryvhost: ups-1 (data id 1): link down: \\x1b[2Jno answer\\n<3>ryvhost: ups-2 (data "
            "id 2): forged\xEF\xBF\xBD\n"
            "<6>ryvhost: NUT: login of user \"a\\rb\"\n");
}

// While diverted (to the live screen), the lines go to the sink, one whole
// line a call whichever thread logs, and the descriptor gets only what the
// sink gives back; once the sink is taken away, the descriptor gets the
// lines again.
TEST(HostLog, DivertedLinesGoToTheSinkAndTheDescriptorGetsWhatItGivesBack) {
  struct Sink : ryvhost::HostLineSink {
    std::vector<std::string> taken;  // no lock of its own: the log calls one at a time
    std::string take(ryvhost::Priority /*priority*/, std::string_view line) override {
      taken.emplace_back(line);
      return line.find("give back") != std::string_view::npos ? std::string(line) : "";
    }
  } sink;
  const Pipe err;
  HostLog log(err.write_end(), {.level = Priority::info, .journal = false});
  log.divert(&sink);
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kLines; ++i) log.line(Priority::warning, "thread " + std::to_string(t));
    });
  for (std::thread& t : threads) t.join();
  log.line(Priority::info, "give back");
  log.line(Priority::debug, "below the level");
  log.divert(nullptr);
  log.line(Priority::info, "after");
  ASSERT_EQ(sink.taken.size(), static_cast<std::size_t>(kThreads * kLines + 1));
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(std::count(sink.taken.begin(), sink.taken.end(),
                         "ryvhost: thread " + std::to_string(t) + "\n"),
              kLines);
  EXPECT_EQ(sink.taken.back(), "ryvhost: give back\n");
  EXPECT_EQ(err.read_all(), "ryvhost: give back\nryvhost: after\n");
}

}  // namespace
