// The live screen: how its text fits a terminal's size (a table of sizes),
// and the real program's screen in a real terminal, tmux at 80×24 and then
// resized to 200×50, on three units with Chinese names, refusals and alarm
// texts.
#include "ryvhost/live_view.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ryvhost/text_format.h"
#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ryv::testing::ChildProcess;
using ryvhost::display_width;
using ryvhost::fit_screen;
using ryvhost::ScreenText;
using Lines = std::vector<std::string>;

// "A0", "A1", ... : the lines of a unit in the table below.
Lines numbered(const std::string& prefix, int n) {
  Lines lines;
  for (int i = 0; i < n; ++i) lines.push_back(prefix + std::to_string(i));
  return lines;
}

Lines joined(const std::vector<Lines>& parts) {
  Lines all;
  for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct SizeCase {
  const char* what;
  std::size_t rows, columns;
  Lines shown;
};

TEST(FitScreen, GivesUpBlankLinesThenWholeUnitsAndKeepsTheFooter) {
  const ScreenText text{
      "T",
      {{"ups-a", numbered("A", 6)}, {"ups-b", numbered("B", 6)}, {"二号UPS", numbered("C", 7)}},
      "F"};
  const Lines a = numbered("A", 6), b = numbered("B", 6), c = numbered("C", 7);
  const std::string tail = " (enlarge the terminal or use --lines)";
  const SizeCase cases[] = {
      {"roomy", 50, 80, joined({{"T", ""}, a, {""}, b, {""}, c, {"", "F"}})},
      {"roomy, to the last line", 25, 80, joined({{"T", ""}, a, {""}, b, {""}, c, {"", "F"}})},
      {"one line short: no blank lines", 24, 80, joined({{"T"}, a, b, c, {"F"}})},
      {"close, to the last line", 21, 80, joined({{"T"}, a, b, c, {"F"}})},
      {"the third unit does not fit", 20, 80, joined({{"T"}, a, b, {"… 1 more unit" + tail, "F"}})},
      {"not even the first unit fits", 8, 80,
       joined({{"T"}, numbered("A", 5), {"… the rest of ups-a and 2 more units" + tail, "F"}})},
      {"title, mark and footer", 3, 80, {"T", "… 3 more units" + tail, "F"}},
      {"mark and footer", 2, 80, {"… 3 more units" + tail, "F"}},
      {"the footer alone", 1, 80, {"F"}},
      {"narrow: the mark is cut too", 20, 16, joined({{"T"}, a, b, {"… 1 more unit (…", "F"}})},
  };
  for (const SizeCase& sc : cases) {
    const Lines shown = fit_screen(text, sc.rows, sc.columns);
    EXPECT_EQ(shown, sc.shown) << sc.what;
    EXPECT_LE(shown.size(), sc.rows) << sc.what;
  }
}

TEST(FitScreen, CutsEveryLineToTheWidthByDisplayColumns) {
  const std::string alarm =
      "  ALARM NXR_5 2A2215E04/1 level 1: 旁路电源线电压过高 / 旁路状态（电压或频率）超限 since "
      "12:00:00";
  const ScreenText text{"ryvhost  2025-03-01 14:05:09   1 unit   Ctrl-C ends",
                        {{"二号UPS", {"二号UPS          nxr    data id 2", alarm}}},
                        "history /var/lib/ryvhost/history.db   device lines /var/lib/x.log"};
  for (std::size_t columns : {80, 60, 33, 1}) {
    const Lines shown = fit_screen(text, 50, columns);
    ASSERT_EQ(shown.size(), 6U);
    for (const std::string& line : shown) EXPECT_LE(display_width(line), columns) << line;
    // The alarm is cut, with its mark at the end.
    EXPECT_EQ(shown[3].substr(shown[3].size() - 3), "…") << columns;
  }
}

// A private tmux server, on a socket in a scratch folder, with one session
// of `columns` × `rows` running `command` through a shell, which writes
// the command's exit status to a file when it ends (tmux itself may not
// see a pane's program end at once). The destructor stops the server
// (kill-server, under a time limit) and then, by pid, whatever is left of
// the program, the shell and the server: a host whose terminal hangs up
// goes on running.
class Tmux {
 public:
  Tmux(const fs::path& dir, int columns, int rows, const Lines& command)
      : socket_((dir / "tmux.sock").string()), status_file_(dir / "status") {
    Lines args = {"-f", "/dev/null", "start-server", ";", "set-option", "-g", "remain-on-exit",
                  "on", ";", "new-session", "-d", "-x", std::to_string(columns), "-y",
                  std::to_string(rows), "-e", "TERM=tmux-256color", "-e", "LANG=C.UTF-8", "--",
                  // The shell's own trap: the program still takes Ctrl-C.
                  "/bin/sh", "-c",
                  "trap : INT; \"$0\" \"$@\"; echo $? >'" + status_file_.string() + "'"};
    args.insert(args.end(), command.begin(), command.end());
    run(args);
    const std::string pids = run({"display-message", "-p", "#{pid} #{pane_pid}"});
    std::sscanf(pids.c_str(), "%d %d", &server_pid_, &shell_pid_);
  }
  ~Tmux() {
    const Lines programs = children(shell_pid_);  // before the shell goes
    ChildProcess stop(tmux_argv({"kill-server"}), {}, environment);
    stop.wait(5000ms);
    // Only what still runs: a pid that ended may soon be someone else's.
    std::vector<pid_t> left = {shell_pid_, server_pid_};
    for (const std::string& pid : programs) left.push_back(std::stoi(pid));
    for (pid_t pid : left)
      if (pid > 0 && ::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // A tmux command's standard output; a test failure when it fails.
  std::string run(const Lines& args) {
    ChildProcess tmux(tmux_argv(args), {}, environment);
    const int status = tmux.wait(10000ms);
    EXPECT_EQ(status, 0) << "tmux " << args.front() << ": " << tmux.err();
    return tmux.out();
  }
  // The pane as it shows, a line each, wrapped lines joined, without
  // trailing blanks and empty lines at the end.
  Lines screen() {
    Lines lines;
    std::string text = run({"capture-pane", "-p", "-J"});
    for (std::size_t at = 0; at < text.size();) {
      std::size_t nl = text.find('\n', at);
      if (nl == std::string::npos) nl = text.size();
      std::string line = text.substr(at, nl - at);
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
      at = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  // Captures until `ready` holds for the screen or `limit` has passed; the
  // last screen.
  Lines wait_for(const std::function<bool(const Lines&)>& ready, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    Lines lines = screen();
    while (!ready(lines) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      lines = screen();
    }
    return lines;
  }
  // The program's exit status, once it has ended within `limit`; -1 if not.
  int exit_status(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::ifstream in(status_file_);
      int status = -1;
      if (in >> status) return status;
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(100ms);
    }
  }

 private:
  // The locale tmux reads its panes' text in; outside any other tmux.
  static void environment() {
    ::setenv("LANG", "C.UTF-8", 1);
    ::setenv("LC_ALL", "C.UTF-8", 1);
    ::unsetenv("TMUX");
  }
  static Lines children(pid_t pid) {
    Lines pids;
    if (pid <= 0) return pids;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (std::string child; in >> child;) pids.push_back(child);
    return pids;
  }
  Lines tmux_argv(const Lines& args) const {
    Lines argv = {"/usr/bin/tmux", "-S", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string socket_;
  fs::path status_file_;
  pid_t server_pid_ = -1, shell_pid_ = -1;
};

bool has(const Lines& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

int count(const Lines& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines)
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) ++n;
  return n;
}

bool ends_with(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The display columns at which `text` stands in the lines holding it.
std::vector<std::size_t> columns_of(const Lines& lines, const std::string& text) {
  std::vector<std::size_t> columns;
  for (const std::string& l : lines)
    if (const auto at = l.find(text); at != std::string::npos)
      columns.push_back(display_width(l.substr(0, at)));
  return columns;
}

// What holds on the screen at any size: no line wider than the terminal,
// the footer last, and every cell of a kind in one column, Chinese text in
// them or not (the units shown: `units`).
void expect_fitted(const Lines& screen, std::size_t width, std::size_t units) {
  for (const std::string& line : screen) EXPECT_LE(display_width(line), width) << line;
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back().rfind("history ", 0), 0U) << screen.back();
  for (const char* cell :
       {"data id", "in_vb", "in_vc", "out_vb", "out_vc", "out_ib", "out_ic", "dc_v2"}) {
    const std::vector<std::size_t> at = columns_of(screen, cell);
    EXPECT_EQ(at.size(), units) << cell;
    for (std::size_t c : at) EXPECT_EQ(c, at.front()) << cell;
  }
}

std::string dump(const Lines& screen) {
  std::string all;
  for (const std::string& l : screen) {
    all += l;
    all += '\n';
  }
  return all;
}

TEST(LiveScreen, FitsA80x24TerminalAndRedrawsWhenResizedTo200x50) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "Debian's tmux is not installed";
  ryv::testing::ScratchDir dir("ryv-screen");
  // First a unit whose port is not there: link down, its signals refused
  // (数据未就绪), the link alarm; then one with five status alarms, then one
  // with one, which an 80×24 terminal has no room for.
  Json::Value lost = ryv::testing::nxr_unit("一号UPS", 1, NXR_MODULE_PATH);
  lost["settings"]["transport"]["port"]["device"] = (dir.path() / "no-such-port").string();
  const fs::path site = ryv::testing::write_site(
      dir.path(),
      {lost,
       ryv::testing::simulated_nxr_unit("二号UPS", 2, NXR_MODULE_PATH,
                                        {{220.1, {1, 2, 3, 4, 5}, 3600}}),
       ryv::testing::simulated_nxr_unit("ups-3", 3, NXR_MODULE_PATH, {{230.1, {1}, 3600}})});
  // The host's own lines go to a file: they are not the screen's.
  const fs::path errors = dir.path() / "host.err";
  Tmux tmux(dir.path(), 80, 24,
            {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>'" + errors.string() + "'", RYVHOST_PATH, "run",
             "--config", site.string()});

  const auto small_ready = [](const Lines& s) {
    return has(s, "HOST-LINK") && count(s, "ALARM NXR_") == 5 && has(s, "… 1 more unit");
  };
  Lines screen = tmux.wait_for(small_ready, 30000ms);
  ASSERT_TRUE(small_ready(screen)) << dump(screen);
  expect_fitted(screen, 80, 2);
  EXPECT_TRUE(has(screen, "一号UPS")) << dump(screen);
  EXPECT_FALSE(has(screen, "ups-3")) << dump(screen);
  EXPECT_EQ(count(screen, "数据未就绪"), 11) << dump(screen);
  EXPECT_TRUE(has(screen, "… 1 more unit (enlarge the terminal or use --lines)")) << dump(screen);
  // The alarm lines are wider than 80 columns: cut, and marked at the cut.
  for (const std::string& line : screen)
    if (line.find("ALARM") != std::string::npos) {
      EXPECT_TRUE(ends_with(line, "…")) << line;
    }

  tmux.run({"resize-window", "-x", "200", "-y", "50"});
  const auto large_ready = [](const Lines& s) { return has(s, "ups-3") && !has(s, "more unit"); };
  screen = tmux.wait_for(large_ready, 30000ms);
  ASSERT_TRUE(large_ready(screen)) << dump(screen);
  expect_fitted(screen, 200, 3);
  EXPECT_EQ(count(screen, "ALARM NXR_"), 6) << dump(screen);
  // Nothing is cut: the link alarm, some 130 columns, is there whole.
  for (const std::string& line : screen) EXPECT_FALSE(ends_with(line, "…")) << line;
  const std::regex whole_alarm("^  ALARM .* since [0-9]{2}:[0-9]{2}:[0-9]{2}$");
  for (const std::string& line : screen)
    if (line.find("ALARM") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, whole_alarm)) << line;
    }

  // Ctrl-C ends the host cleanly, the last screen left in place.
  tmux.run({"send-keys", "C-c"});
  std::ifstream error_file(errors);
  EXPECT_EQ(tmux.exit_status(30000ms), 0)
      << std::string(std::istreambuf_iterator<char>(error_file), {});
  screen = tmux.screen();
  EXPECT_TRUE(has(screen, "history " + (dir.path() / "history.db").string())) << dump(screen);
}

}  // namespace
