// A listen address that comes up after the host started, as a LAN address
// does when the host starts before the network: the real program, its
// built-in simulator and the plug-in, in a network namespace of its own
// (unshare --net, so root only) where 192.0.2.10 is added to the loopback
// interface once the host listens (and 2001:db8::10 where there is IPv6);
// then the real upsc and curl ask it.
// Everything, the host included, stays inside that namespace.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "testing/child_process.h"
#include "testing/device_server.h"
#include "testing/host_site.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"})
    if (fs::exists(std::string(dir) + name)) return std::string(dir) + name;
  return {};
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LateAddress, TheHostServesNutAndHttpOnAnAddressAddedAfterItStarted) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace of its own needs root";
  const std::string unshare = program("unshare"), ip = program("ip"), upsc = program("upsc"),
                    curl = program("curl");
  if (unshare.empty() || ip.empty() || upsc.empty() || curl.empty())
    GTEST_SKIP() << "needs unshare, ip, upsc and curl";
  {
    ryv::testing::ChildProcess probe(
        {unshare, "--net", "--pid", "--fork", "--kill-child", "/bin/true"});
    if (probe.wait(10s) != 0) GTEST_SKIP() << "unshare fails here: " << probe.err();
  }

  ryv::testing::ScratchDir dir{"ryv-late"};
  const std::string port = std::to_string(ryv::testing::free_loopback_port());
  const std::string nut = "192.0.2.10:" + port, nut6 = "[2001:db8::10]:" + port;
  const std::string http = "192.0.2.10:" + std::to_string(ryv::testing::free_loopback_port());
  // The IPv6 address too where the kernel has IPv6.
  const bool ipv6 = fs::exists("/proc/net/if_inet6");
  Json::Value extra;
  extra["nut"]["listen"].append(nut);
  if (ipv6) extra["nut"]["listen"].append(nut6);
  extra["http"]["listen"].append(http);
  const fs::path site = ryv::testing::write_site(
      dir.path(),
      {ryv::testing::simulated_nxr_unit("ups-1", 1, NXR_MODULE_PATH, {{220.1F, {}, 3600}})}, extra);
  const fs::path log = dir.path() / "host.log", upsc_err = dir.path() / "upsc.err";
  // Each wait in the script has its limit. The script is the first process
  // of a process namespace too, which ends with unshare: the host never
  // outlives the test.
  std::ofstream script(dir.path() / "late.sh");
  script << "set -u\n"
         << "ask() {\n"  // ADDRESS: the unit's status there, once it is OL
         << "  waited=0\n"
         << "  until status=$(" << upsc << " ups-1@$1 ups.status 2>>" << upsc_err
         << ") && [ \"$status\" = OL ]; do\n"
         << "    waited=$((waited + 1)); [ $waited -lt 100 ] || break; sleep 0.1\n"
         << "  done\n"
         << "  echo \"upsc $1: $status\"\n"
         << "}\n"
         << ip << " link set lo up\n"
         << RYVHOST_PATH << " run --lines --config " << site << " >/dev/null 2> " << log << " &\n"
         << "host=$!\n"
         << "waited=0\n"
         << "until grep -q 'NUT server listening on " << nut << "' " << log
         << " && grep -q 'dashboard on http://" << http << "/' " << log << "; do\n"
         << "  waited=$((waited + 1)); [ $waited -lt 200 ] || break; sleep 0.05\n"
         << "done\n"
         << upsc << " ups-1@" << nut << " ups.status >/dev/null 2>&1 && echo 'before: answered'\n"
         << ip << " addr add 192.0.2.10/32 dev lo\n"
         << "ask " << nut << "\n";
  if (ipv6)
    script << ip << " addr add 2001:db8::10/128 dev lo\n"
           << "ask '" << nut6 << "'\n";
  script << curl << " -sS --max-time 5 -o " << (dir.path() / "units.json")
         << " -w 'curl: %{http_code}\\n' http://" << http << "/api/v1/units\n"
         << "kill -TERM $host\n"
         << "wait $host\n"
         << "echo \"host: $?\"\n";
  script.close();
  ryv::testing::ChildProcess run({unshare, "--net", "--pid", "--fork", "--kill-child", "/bin/sh",
                                  (dir.path() / "late.sh").string()});
  ASSERT_EQ(run.wait(90s), 0) << run.err();
  const std::string host_log = read_file(log);

  EXPECT_EQ(run.out(), "upsc " + nut + ": OL\n" + (ipv6 ? "upsc " + nut6 + ": OL\n" : "") +
                           "curl: 200\nhost: 0\n")
      << run.err() << read_file(upsc_err) << host_log;
  const Json::Value units = ryv::testing::json_of(read_file(dir.path() / "units.json"));
  EXPECT_EQ(units["units"][0]["name"].asString(), "ups-1") << units;
  // Said once for each address, before the address was there.
  std::vector<std::string> warned = {"NUT server: " + nut, "HTTP server: " + http};
  if (ipv6) warned.push_back("NUT server: " + nut6);
  for (const std::string& server_address : warned) {
    const std::string line = "ryvhost: " + server_address +
                             " is not an address of this machine yet; listening, served once it "
                             "is up\n";
    const auto at = host_log.find(line);
    EXPECT_NE(at, std::string::npos) << line << host_log;
    EXPECT_EQ(host_log.find(line, at + 1), std::string::npos) << line << host_log;
  }
}

}  // namespace
