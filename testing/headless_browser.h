// Test fixture: a real browser (Debian's chromium, headless) on a URL. It
// returns the document after the page's scripts ran for a virtual time
// budget, every console message the page produced (console.* calls and
// uncaught exceptions alike: this Chromium logs them all at one level), and
// can write a screenshot of the window.
//
// Each run gets a fresh profile in a scratch directory, its own process
// group (the browser forks helpers) and a hard time limit, after which the
// whole group is killed; the test process becomes a child subreaper so that
// it reaps the helpers too. Background networking is off and any address but
// the loopback one goes to a dead proxy, so a page under test reaches only
// the test's own server.
//
// Threads: the test's thread.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/scratch_dir.h"

namespace ryv::testing {

inline constexpr const char* kChromiumPath = "/usr/bin/chromium";

inline bool chromium_available() { return ::access(kChromiumPath, X_OK) == 0; }

struct BrowserOptions {
  int width = 1280;
  int height = 800;
  // Virtual time the page's scripts get (timers run as fast as they can).
  std::chrono::milliseconds virtual_time{5000};
  // Real time after which the browser is killed.
  std::chrono::milliseconds time_limit{60000};
  // The page sees prefers-color-scheme: dark.
  bool dark = false;
};

struct BrowserRun {
  // The browser's exit status; -1 when it was killed at the time limit.
  int status = -1;
  // The document serialized after the budget (dump runs only).
  std::string dom;
  // Each console message as Chromium logs it: "text", source: URL (line).
  std::vector<std::string> console;
  // Everything the browser wrote to standard error, for failure messages.
  std::string log;
};

namespace browser_detail {

// Chromium's console lines: "[pid:tid:time:INFO:CONSOLE:12] "text", source: ..."
// (older builds wrote "CONSOLE(12)").
inline std::vector<std::string> console_lines(const std::string& log) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    const std::size_t at = line.find(":CONSOLE");
    const std::size_t close = at == std::string::npos ? at : line.find("] ", at);
    if (close != std::string::npos) found.push_back(line.substr(close + 2));
    start = end + 1;
  }
  return found;
}

inline BrowserRun run(const std::string& url, const BrowserOptions& options,
                      const std::vector<std::string>& mode) {
  const ScratchDir scratch("ryv-chromium");
  const std::string home = scratch.path().string();
  // The environment is set by env(1), so that the forked child does no more
  // than two system calls before it runs a program.
  std::vector<std::string> argv = {
      "/usr/bin/env",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/config",
      "XDG_CACHE_HOME=" + home + "/cache",
      kChromiumPath,
      "--headless",
      "--no-sandbox",  // tests run as root
      "--disable-gpu",
      "--user-data-dir=" + home + "/profile",
      "--crash-dumps-dir=" + home + "/crashes",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-sync",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-domain-reliability",
      "--disable-client-side-phishing-detection",
      "--disable-features=Translate,OptimizationHints,MediaRouter",
      "--no-pings",
      "--proxy-server=127.0.0.1:9",
      "--enable-logging=stderr",
      "--v=0",
      "--hide-scrollbars",
      "--window-size=" + std::to_string(options.width) + "," + std::to_string(options.height),
      "--virtual-time-budget=" + std::to_string(options.virtual_time.count()),
  };
  if (options.dark) argv.push_back("--force-dark-mode");
  argv.insert(argv.end(), mode.begin(), mode.end());
  argv.push_back(url);
  // Helpers the browser leaves behind become ours, so that they are reaped
  // below and none outlives the run.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ChildProcess browser(argv, scratch.path(), [] {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  });
  BrowserRun result;
  result.status = browser.wait(options.time_limit);
  // Helpers left behind (or all of them, at the time limit).
  ::kill(-browser.pid(), SIGKILL);
  while (::waitpid(-browser.pid(), nullptr, 0) > 0) {
  }
  result.dom = browser.out();
  result.log = browser.err();
  result.console = console_lines(result.log);
  return result;
}

}  // namespace browser_detail

// Loads `url` and returns the document after its scripts ran.
inline BrowserRun load_page(const std::string& url, const BrowserOptions& options = {}) {
  return browser_detail::run(url, options, {"--dump-dom"});
}

// Loads `url` and writes a PNG of the window (options.width x height) to `png`.
inline BrowserRun screenshot_page(const std::string& url, const std::filesystem::path& png,
                                  const BrowserOptions& options = {}) {
  return browser_detail::run(url, options, {"--screenshot=" + png.string()});
}

// Reading a dumped document. A unit's card, from its opening tag to its end.
inline std::string card(const std::string& dom, const std::string& unit) {
  const std::size_t at = dom.find("data-unit=\"" + unit + "\"");
  if (at == std::string::npos) return {};
  return dom.substr(at, dom.find("</article>", at) - at);
}
// The text of the first element carrying `attribute` (name="value").
inline std::string text_at(const std::string& html, const std::string& attribute) {
  const std::size_t at = html.find(attribute);
  if (at == std::string::npos) return "<missing " + attribute + ">";
  const std::size_t open = html.find('>', at);
  return html.substr(open + 1, html.find('<', open) - open - 1);
}
// The element whose opening tag carries `attribute`, up to `end`.
inline std::string element(const std::string& html, const std::string& attribute,
                           const std::string& end) {
  const std::size_t at = html.find(attribute);
  if (at == std::string::npos) return {};
  return html.substr(at, html.find(end, at) - at);
}

}  // namespace ryv::testing
