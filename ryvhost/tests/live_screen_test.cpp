// The live screen: how its text fits a terminal's size (tables of sizes,
// of units' states, of footers), and the real program's screen in a real
// terminal: tmux at 80×24 and then resized to 200×50, on three units with
// Chinese names, refusals and alarm texts; and at 80×24 on six units, with
// the host's lines on the same terminal and q to end.
#include "ryvhost/local/live_screen.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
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

#include "ryvhost/base/text_format.h"
#include "testing/child_process.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

using ryvhost::Priority;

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
      {{"F"}}};
  const Lines a = numbered("A", 6), b = numbered("B", 6), c = numbered("C", 7);
  const std::string tail = " (enlarge the terminal or use --lines)";
  const SizeCase cases[] = {
      {"roomy", 50, 80, joined({{"T", ""}, a, {""}, b, {""}, c, {"", "F"}})},
      {"roomy, to the last line", 25, 80, joined({{"T", ""}, a, {""}, b, {""}, c, {"", "F"}})},
      {"one line short: no blank lines", 24, 80, joined({{"T"}, a, b, c, {"F"}})},
      {"close, to the last line", 21, 80, joined({{"T"}, a, b, c, {"F"}})},
      {"the third unit does not fit", 20, 80,
       joined({{"T"}, a, b, {"… 1 more unit: 1 up" + tail, "F"}})},
      {"not even the first unit fits", 8, 80,
       joined(
           {{"T"}, numbered("A", 5), {"… the rest of ups-a and 2 more units: 2 up" + tail, "F"}})},
      {"title, mark and footer", 3, 80, {"T", "… 3 more units: 3 up" + tail, "F"}},
      {"mark and footer", 2, 80, {"… 3 more units: 3 up" + tail, "F"}},
      {"the footer alone", 1, 80, {"F"}},
      {"narrow: the mark is cut too", 20, 16, joined({{"T"}, a, b, {"… 1 more unit: …", "F"}})},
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
                        {{"history /var/lib/ryvhost/history.db"}, {"device lines /var/lib/x.log"}}};
  for (std::size_t columns : {80, 60, 33, 1}) {
    const Lines shown = fit_screen(text, 50, columns);
    ASSERT_EQ(shown.size(), 6U);
    for (const std::string& line : shown) EXPECT_LE(display_width(line), columns) << line;
    // The alarm is cut, with its mark at the end.
    EXPECT_EQ(shown[3].substr(shown[3].size() - 3), "…") << columns;
  }
}

using ryvhost::UnitStanding;

// Units with a problem come first, the others after them, each in
// configuration order; the line for the units that do not fit counts them
// by state, most urgent first; the host's lines sit above the footer and
// take at most a third of the lines between title and footer.
TEST(FitScreen, PutsProblemsFirstCountsTheRestByStateAndKeepsTheHostsLines) {
  const auto unit = [](const std::string& name, UnitStanding standing) {
    return ScreenText::Unit{name, numbered(name + ".", 3), standing};
  };
  const ScreenText::Unit a = unit("a", UnitStanding::up), b = unit("b", UnitStanding::up),
                         c = unit("c", UnitStanding::on_battery), d = unit("d", UnitStanding::up),
                         e = unit("e", UnitStanding::not_yet_up),
                         f = unit("f", UnitStanding::link_down);
  const ScreenText site{"T", {a, b, c, d, e, f}, {{"F"}}}, pair{"T", {c, f}, {{"F"}}};
  ScreenText talking = site;
  talking.messages = {"M1", "M2", "M3"};
  // One unit of each state, in the order they are counted.
  ScreenText every_state{"T", {}, {{"F"}}};
  for (UnitStanding s :
       {UnitStanding::up, UnitStanding::not_yet_up, UnitStanding::alarmed, UnitStanding::on_battery,
        UnitStanding::low_battery, UnitStanding::link_down, UnitStanding::failed})
    every_state.units.push_back(unit("u", s));
  const std::string tail = " (enlarge the terminal or use --lines)";
  const struct {
    const char* what;
    const ScreenText& text;
    std::size_t rows;
    Lines shown;
  } cases[] = {
      {"all fit: problems first all the same", site, 50,
       joined({{"T", ""},
               c.lines,
               {""},
               f.lines,
               {""},
               a.lines,
               {""},
               b.lines,
               {""},
               d.lines,
               {""},
               e.lines,
               {"", "F"}})},
      {"the problems fit, the rest are counted", site, 10,
       joined({{"T"}, c.lines, f.lines, {"… 4 more units: 1 not yet up, 3 up" + tail, "F"}})},
      {"a problem is counted too when it does not fit", site, 8,
       joined({{"T"}, c.lines, {"… 5 more units: 1 link down, 1 not yet up, 3 up" + tail, "F"}})},
      {"one more unit", pair, 6,
       joined({{"T"}, c.lines, {"… 1 more unit: 1 link down" + tail, "F"}})},
      {"the rest of a cut unit",
       site,
       4,
       {"T", "c.0", "… the rest of c and 5 more units: 1 link down, 1 not yet up, 3 up" + tail,
        "F"}},
      {"every state, most urgent first",
       every_state,
       2,
       {"… 7 more units: 1 failed, 1 link down, 1 low battery, 1 on battery, 1 with alarms, 1 not "
        "yet up, 1 up" +
            tail,
        "F"}},
      {"room for the host's lines", talking, 50,
       joined({{"T", ""},
               c.lines,
               {""},
               f.lines,
               {""},
               a.lines,
               {""},
               b.lines,
               {""},
               d.lines,
               {""},
               e.lines,
               {"", "M1", "M2", "M3", "F"}})},
      {"the host's lines take a third at most, the newest kept", talking, 10,
       joined({{"T"},
               c.lines,
               {"… 5 more units: 1 link down, 1 not yet up, 3 up" + tail},
               {"M2", "M3", "F"}})},
      {"too short for the host's lines",
       talking,
       4,
       {"T", "c.0", "… the rest of c and 5 more units: 1 link down, 1 not yet up, 3 up" + tail,
        "F"}},
  };
  for (const auto& sc : cases) {
    const Lines shown = fit_screen(sc.text, sc.rows, 200);
    EXPECT_EQ(shown, sc.shown) << sc.what;
    EXPECT_LE(shown.size(), sc.rows) << sc.what;
  }
}

// Where the run can be reached comes first; the paths give way first,
// whole, and only the first item is ever cut.
TEST(FitScreen, FooterKeepsTheAddressesAndDropsWholePathsFirst) {
  using Importance = ScreenText::Importance;
  const std::vector<ScreenText::FooterItem> footer = {
      {"history /var/lib/ryvhost/history.db"},
      {"device lines /var/lib/ryvhost/history-device.log"},
      {"trace /tmp/t.jsonl"},
      {"NUT 127.0.0.1:3493", Importance::address},
      {"try upsc 一号UPS@127.0.0.1:3493", Importance::hint},
      {"dashboard http://127.0.0.1:8080/", Importance::address}};
  const std::string addresses = "NUT 127.0.0.1:3493   dashboard http://127.0.0.1:8080/";
  const struct {
    const char* what;
    std::size_t columns;
    std::vector<ScreenText::FooterItem> items;
    std::string shown;
  } cases[] = {
      {"everything", 200, footer,
       addresses +
           "   try upsc 一号UPS@127.0.0.1:3493   history /var/lib/ryvhost/history.db   device "
           "lines /var/lib/ryvhost/history-device.log   trace /tmp/t.jsonl"},
      {"80 columns: the addresses, and the path that still fits", 80, footer,
       addresses + "   trace /tmp/t.jsonl"},
      {"to the column", 74, footer, addresses + "   trace /tmp/t.jsonl"},
      {"a column short", 73, footer, addresses},
      {"one address", 40, footer, "NUT 127.0.0.1:3493   trace /tmp/t.jsonl"},
      {"not even the first", 10, footer, "NUT 127.0…"},
      {"paths only",
       80,
       {footer.begin(), footer.begin() + 3},
       "history /var/lib/ryvhost/history.db   trace /tmp/t.jsonl"},
  };
  for (const auto& fc : cases) {
    const Lines shown = fit_screen(ScreenText{"T", {}, fc.items}, 24, fc.columns);
    ASSERT_FALSE(shown.empty()) << fc.what;
    EXPECT_EQ(shown.back(), fc.shown) << fc.what;
    EXPECT_LE(display_width(shown.back()), fc.columns) << fc.what;
  }
}

// The host's lines reach the terminal as well while there is no screen to
// show them: before the first draw, and once no draw came for a while (the
// host thread held in a device call), with those the screen never showed.
TEST(MessageArea, ShowsTheNewestLinesAndLeavesTheTerminalNoneUnlessTheScreenIsHeld) {
  using ryvhost::MessageArea;
  using SteadyClock = std::chrono::steady_clock;
  MessageArea area;
  Lines shown;
  EXPECT_EQ(area.take(Priority::notice, "ryvhost: a\n"), "ryvhost: a\n") << "no screen yet";
  area.drawn(SteadyClock::now(), shown);
  EXPECT_EQ(shown, (Lines{"ryvhost: a"}));
  for (const char* line : {"ryvhost: b\n", "ryvhost: c\n", "ryvhost: d\n", "ryvhost: e\n"})
    EXPECT_EQ(area.take(Priority::notice, line), "") << line;
  EXPECT_EQ(area.unshown(), "ryvhost: c\nryvhost: d\nryvhost: e\n") << "the area holds three";
  EXPECT_EQ(area.unshown(), "") << "written once";
  area.drawn(SteadyClock::now(), shown);
  EXPECT_EQ(shown, (Lines{"ryvhost: c", "ryvhost: d", "ryvhost: e"}));

  // A draw that stays fresh for one more second, and then no draw.
  area.drawn(SteadyClock::now() - MessageArea::kHeld + 1s, shown);
  EXPECT_EQ(area.take(Priority::notice, "ryvhost: f\n"), "");
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(area.take(Priority::notice, "ryvhost: g\n"), "ryvhost: f\nryvhost: g\n");
  EXPECT_EQ(area.unshown(), "");
}

// A warning outlives the notices after it; the newest line always shows.
TEST(MessageArea, KeepsTheMostUrgentLinesAndTheNewest) {
  using ryvhost::MessageArea;
  MessageArea area;
  Lines shown;
  area.drawn(std::chrono::steady_clock::now(), shown);
  area.take(Priority::warning, "ryvhost: link down\n");
  for (const char* line : {"ryvhost: n1\n", "ryvhost: n2\n", "ryvhost: n3\n", "ryvhost: n4\n"})
    area.take(Priority::notice, line);
  area.drawn(std::chrono::steady_clock::now(), shown);
  EXPECT_EQ(shown, (Lines{"ryvhost: link down", "ryvhost: n3", "ryvhost: n4"}));
  area.take(Priority::warning, "ryvhost: w2\n");
  area.take(Priority::warning, "ryvhost: w3\n");
  area.take(Priority::notice, "ryvhost: n5\n");
  area.drawn(std::chrono::steady_clock::now(), shown);
  EXPECT_EQ(shown, (Lines{"ryvhost: w2", "ryvhost: w3", "ryvhost: n5"}))
      << "the oldest warning goes once only warnings are left to drop";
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
    const Lines programs = descendants(shell_pid_);  // before the shell goes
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
  // The program at the end of the pane's chain of shells.
  pid_t program() const {
    pid_t pid = shell_pid_;
    for (Lines below = children(pid); !below.empty(); below = children(pid))
      pid = std::stoi(below.front());
    return pid;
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
  static Lines descendants(pid_t pid) {
    Lines all = children(pid);
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Lines below = children(std::stoi(all[i]));
      all.insert(all.end(), below.begin(), below.end());
    }
    return all;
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
// the footer last (beginning with `footer`), and every cell of a kind in
// one column, Chinese text in them or not (the units shown: `units`).
void expect_fitted(const Lines& screen, std::size_t width, std::size_t units,
                   const std::string& footer = "history ") {
  for (const std::string& line : screen) EXPECT_LE(display_width(line), width) << line;
  ASSERT_FALSE(screen.empty());
  EXPECT_EQ(screen.back().rfind(footer, 0), 0U) << screen.back();
  for (const char* cell :
       {" data id ", "in_vb", "in_vc", "out_vb", "out_vc", "out_ib", "out_ic", "dc_v2"}) {
    const std::vector<std::size_t> at = columns_of(screen, cell);
    EXPECT_EQ(at.size(), units) << cell;
    for (std::size_t c : at) EXPECT_EQ(c, at.front()) << cell;
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `command` run by a shell that writes the terminal's modes (stty -g) to
// files before and after it; the exit status is the command's.
struct ModesKept {
  explicit ModesKept(const fs::path& dir)
      : before(dir / "stty-before"), after(dir / "stty-after") {}
  Lines wrap(const Lines& command) const {
    Lines argv = {"/bin/sh", "-c",
                  "trap : INT; stty -g >'" + before.string() +
                      "'; \"$0\" \"$@\"; s=$?; stty -g >'" + after.string() + "'; exit $s"};
    argv.insert(argv.end(), command.begin(), command.end());
    return argv;
  }
  void expect_kept() const {
    EXPECT_FALSE(read_file(before).empty());
    EXPECT_EQ(read_file(after), read_file(before));
  }
  fs::path before, after;
};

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
  // (数据未就绪), the link alarm; then one with five status alarms (low
  // battery among them), then one on battery, which an 80×24 terminal has
  // no room for.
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
  EXPECT_TRUE(has(screen, "… 1 more unit: 1 on battery (enlarge the terminal or use --lines)"))
      << dump(screen);
  // The host's lines went to their file: the screen has no message area.
  EXPECT_FALSE(has(screen, "ryvhost: ")) << dump(screen);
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
  // The power in words, loud when it is the battery's; each alarm by its
  // English name beside the device's texts.
  EXPECT_TRUE(has(screen, "link up, LOW BATTERY   rounds")) << dump(screen);
  EXPECT_TRUE(has(screen, "link up, ON BATTERY   rounds")) << dump(screen);
  EXPECT_EQ(count(screen, ": mains voltage abnormal (输出电源中断告警 / 主路电压异常) since"), 2)
      << dump(screen);
  EXPECT_TRUE(has(screen, ": battery group 1 below its lower limit (蓄电池组总电压过低 / "))
      << dump(screen);
  EXPECT_TRUE(has(screen, ": link lost (1 rounds failed in a row: port ")) << dump(screen);
  const std::regex whole_alarm("^  ALARM .* since [0-9]{2}:[0-9]{2}:[0-9]{2}$");
  for (const std::string& line : screen)
    if (line.find("ALARM") != std::string::npos) {
      EXPECT_TRUE(std::regex_match(line, whole_alarm)) << line;
    }

  // Ctrl-C ends the host cleanly, the last screen left in place.
  tmux.run({"send-keys", "C-c"});
  EXPECT_EQ(tmux.exit_status(30000ms), 0) << read_file(errors);
  EXPECT_NE(read_file(errors).find("ryvhost: 一号UPS (data id 1): link down: port "),
            std::string::npos)
      << read_file(errors);
  screen = tmux.screen();
  EXPECT_TRUE(has(screen, "history " + (dir.path() / "history.db").string())) << dump(screen);
}

// Six units at 80×24, the host's lines on the screen's own terminal. The
// units with a problem come first, though one is in the middle of the
// configuration (on battery) and one last (a port that is not there: LINK
// DOWN); the four others are counted on one line. The host's lines are in
// the message area above the footer and never written under the screen,
// which would scroll it; the footer begins with the NUT and dashboard
// addresses. q ends the run as SIGTERM does, and the terminal's modes are
// as they were.
TEST(LiveScreen, PutsProblemsFirstShowsTheHostsLinesAndEndsOnQ) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "Debian's tmux is not installed";
  ryv::testing::ScratchDir dir("ryv-screen");
  const auto on_line = [](const std::string& name, int data_id) {
    return ryv::testing::simulated_nxr_unit(name, data_id, NXR_MODULE_PATH, {{220.1, {}, 3600}});
  };
  Json::Value lost = ryv::testing::nxr_unit("ups-6", 6, NXR_MODULE_PATH);
  lost["settings"]["transport"]["port"]["device"] = (dir.path() / "no-such-port").string();
  Json::Value servers;
  servers["nut"]["listen"].append("127.0.0.1:0");
  servers["http"]["listen"].append("127.0.0.1:0");
  const fs::path site = ryv::testing::write_site(
      dir.path(),
      {on_line("ups-1", 1), on_line("ups-2", 2),
       ryv::testing::simulated_nxr_unit("ups-3", 3, NXR_MODULE_PATH, {{230.1, {1}, 3600}}),
       on_line("ups-4", 4), on_line("ups-5", 5), lost},
      servers);
  const ModesKept modes(dir.path());
  Tmux tmux(dir.path(), 80, 24, modes.wrap({RYVHOST_PATH, "run", "--config", site.string()}));

  const std::string rest = "… 4 more units: 4 up (enlarge the terminal or use --lines)";
  const std::string link_down = "ryvhost: ups-6 (data id 6): link down: port ";
  const auto ready = [&](const Lines& s) {
    return has(s, "LINK DOWN") && has(s, "link up, ON BATTERY") && has(s, rest) &&
           has(s, link_down);
  };
  Lines screen = tmux.wait_for(ready, 30000ms);
  ASSERT_TRUE(ready(screen)) << dump(screen);
  expect_fitted(screen, 80, 2, "NUT 127.0.0.1:");
  Lines shown_units;
  for (const std::string& line : screen)
    if (line.find(" data id ") != std::string::npos) shown_units.push_back(line.substr(0, 5));
  EXPECT_EQ(shown_units, (Lines{"ups-3", "ups-6"})) << dump(screen);
  // Below the line for the rest, the host's lines, the newest last, then
  // the footer.
  const auto mark = std::find(screen.begin(), screen.end(), rest);
  ASSERT_NE(mark, screen.end()) << dump(screen);
  const Lines messages(mark + 1, screen.end() - 1);
  EXPECT_GE(messages.size(), 1U) << dump(screen);
  EXPECT_LE(messages.size(), 3U) << dump(screen);
  for (const std::string& line : messages) EXPECT_EQ(line.rfind("ryvhost: ", 0), 0U) << line;
  EXPECT_EQ(count(screen, link_down), 1) << dump(screen);
  EXPECT_TRUE(has(screen, "   dashboard http://127.0.0.1:")) << dump(screen);

  // A line of the host's while the screen is up goes to the message area,
  // and nothing below the screen: no line scrolls off its top.
  const std::string scrolled_off = tmux.run({"display-message", "-p", "#{history_size}"});
  ASSERT_EQ(::kill(tmux.program(), SIGHUP), 0);
  const std::string reopened = "ryvhost: SIGHUP: reopened the device log ";
  screen = tmux.wait_for([&](const Lines& s) { return has(s, reopened); }, 30000ms);
  ASSERT_TRUE(has(screen, reopened)) << dump(screen);
  const auto line_of = [&](const std::string& start) {
    return std::find_if(screen.begin(), screen.end(),
                        [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  };
  EXPECT_GT(line_of(reopened), line_of(rest)) << dump(screen);  // in the message area
  EXPECT_LT(line_of(reopened), screen.end() - 1) << dump(screen);
  EXPECT_EQ(tmux.run({"display-message", "-p", "#{history_size}"}), scrolled_off);

  tmux.run({"send-keys", "q"});
  EXPECT_EQ(tmux.exit_status(30000ms), 0) << dump(tmux.screen());
  modes.expect_kept();
  // Once the screen is gone, the host's lines go to the terminal again.
  EXPECT_TRUE(has(tmux.screen(), "ryvhost: stopped by q; everything is written"))
      << dump(tmux.screen());
}

// A device call that never returns (InitSetting opening a rule file that is
// a FIFO no one writes) holds the host before its first screen: the
// watchdog's lines reach the terminal all the same, and Ctrl-C, which the
// watchdog takes, ends the host at once with the terminal's modes as they
// were.
TEST(LiveScreen, AStuckDeviceCallIsToldAndCtrlCLeavesTheTerminalAsItWas) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "Debian's tmux is not installed";
  ryv::testing::ScratchDir dir("ryv-screen");
  fs::create_directories(dir.path() / "ini");
  ASSERT_EQ(::mkfifo((dir.path() / "ini" / "nxr.ini").c_str(), 0600), 0);
  Json::Value unit = ryv::testing::nxr_unit("u", 5, NXR_MODULE_PATH);
  unit["settings"]["appSetting"]["b_mode"] = 1;
  unit["settings"]["transport"]["port"]["device"] = (dir.path() / "no-such-port").string();
  Json::Value stuck_soon;
  stuck_soon["stuck_call_seconds"] = 1;
  const fs::path site = ryv::testing::write_site(dir.path(), {unit}, stuck_soon);
  const ModesKept modes(dir.path());
  Tmux tmux(dir.path(), 80, 24, modes.wrap({RYVHOST_PATH, "run", "--config", site.string()}));

  const std::string stuck = "ryvhost: u (data id 5): InitSetting has not returned after 1 s";
  Lines screen = tmux.wait_for([&](const Lines& s) { return has(s, stuck); }, 30000ms);
  ASSERT_TRUE(has(screen, stuck)) << dump(screen);
  tmux.run({"send-keys", "C-c"});
  EXPECT_EQ(tmux.exit_status(30000ms), 1) << dump(tmux.screen());
  EXPECT_TRUE(has(tmux.screen(),
                  "ryvhost: u (data id 5): InitSetting had not returned; stopped by "
                  "SIGINT"))
      << dump(tmux.screen());
  modes.expect_kept();
}

// A stop (Ctrl-Z, SIGTSTP) gives the terminal back in its own modes; when
// the host goes on (SIGCONT) the screen and the key mode come back, and the
// time stopped is no turn of the loop's that took too long. Ctrl-S is a key
// like any other: it stops neither the terminal's output nor the host.
TEST(LiveScreen, AStopGivesTheTerminalBackAndTheScreenComesBackAfter) {
  if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "Debian's tmux is not installed";
  ryv::testing::ScratchDir dir("ryv-screen");
  const fs::path site = ryv::testing::write_site(
      dir.path(),
      {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, {{220.1, {}, 3600}})});
  const ModesKept modes(dir.path());
  Tmux tmux(dir.path(), 80, 24, modes.wrap({RYVHOST_PATH, "run", "--config", site.string()}));
  std::string tty = tmux.run({"display-message", "-p", "#{pane_tty}"});
  tty.erase(tty.find_last_not_of('\n') + 1);
  const auto modes_now = [&] {
    ChildProcess stty({"/bin/stty", "-g", "-F", tty});
    EXPECT_EQ(stty.wait(10000ms), 0) << stty.err();
    return stty.out();
  };
  const auto modes_become = [&](const std::string& wanted) {
    const auto until = std::chrono::steady_clock::now() + 10000ms;
    while (modes_now() != wanted && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    return modes_now() == wanted;
  };
  const auto running = [](const Lines& s) { return has(s, "link up, on line"); };
  ASSERT_TRUE(running(tmux.wait_for(running, 30000ms))) << dump(tmux.screen());
  const std::string key_mode = modes_now();
  EXPECT_NE(key_mode, read_file(modes.before));

  ASSERT_EQ(::kill(tmux.program(), SIGTSTP), 0);
  EXPECT_TRUE(modes_become(read_file(modes.before)));
  std::this_thread::sleep_for(1500ms);  // more than any turn may take
  ASSERT_EQ(::kill(tmux.program(), SIGCONT), 0);
  EXPECT_TRUE(modes_become(key_mode));
  // Drawn anew, with its title on top, and no word of a long turn.
  const auto redrawn = [](const Lines& s) {
    return !s.empty() && s.front().rfind("ryvhost  ", 0) == 0 && has(s, "link up, on line");
  };
  ASSERT_TRUE(redrawn(tmux.wait_for(redrawn, 30000ms))) << dump(tmux.screen());
  std::this_thread::sleep_for(1500ms);  // a draw or more later
  EXPECT_FALSE(has(tmux.screen(), "loop: a turn took")) << dump(tmux.screen());

  tmux.run({"send-keys", "C-s"});
  const std::string title = tmux.screen().front();  // with the time to the second
  const auto ticked = [&](const Lines& s) { return !s.empty() && s.front() != title; };
  EXPECT_TRUE(ticked(tmux.wait_for(ticked, 10000ms))) << dump(tmux.screen());

  tmux.run({"send-keys", "q"});
  EXPECT_EQ(tmux.exit_status(30000ms), 0) << dump(tmux.screen());
  modes.expect_kept();
}

}  // namespace
