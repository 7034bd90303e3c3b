// The host framework's own behaviour: the clock encoding, the base signal
// query, report records and the routing of operations to services.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "host/host_services.h"
#include "host/ryv_device.h"
#include "testing/device_server.h"
#include "testing/recording_services.h"

namespace {

using boost::gregorian::date;
using boost::posix_time::ptime;
using boost::posix_time::time_duration;

TEST(GetTtime, IsUnixSecondsOfTheLocalWallClock) {
  const char* old_tz = std::getenv("TZ");
  // Copied because setenv() may invalidate the string getenv() returned; old_tz itself is used
  // later only to tell an unset TZ from an empty one.
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(get_ttime(ptime(date(1970, 1, 1), time_duration(0, 0, 0))), 0);
  // 20808 days of 86400 s give 1797811200, and 08:30:05 adds 30605.
  EXPECT_EQ(get_ttime(ptime(date(2026, 12, 21), time_duration(8, 30, 5))), 1797841805);
  // POSIX offsets are what is added to local time to reach UTC, hence the minus sign for a zone in
  // the east; 16:30:05 here is the same instant as 08:30:05 above.
  setenv("TZ", "CST-8", 1);  // eight hours east of UTC
  tzset();
  EXPECT_EQ(get_ttime(ptime(date(2026, 12, 21), time_duration(16, 30, 5))), 1797841805);
  // A default-constructed ptime is not_a_date_time, which must give 0 rather than a converted
  // value.
  EXPECT_EQ(get_ttime(ptime()), 0);
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  // Rereads the restored TZ, so later tests do not run in this test's zone.
  tzset();
}

TEST(GetTtime, FollowsSummerTimeAcrossItsChanges) {
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  // The rule is spelled out, so the test needs no installed zone database: the changes fall on the
  // last Sundays of March and October, the first at the default 02:00, the second at 03:00.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  struct Case {
    ptime wall;
    std::int64_t unix_seconds;
  };
  // Summer time starts 2026-03-29 at 02:00 (to 03:00) and ends 2026-10-25 at
  // 03:00 (to 02:00); the calls run in order, so each one follows another in
  // the same or the neighbouring quarter hour.
  const Case cases[] = {
      {ptime(date(2026, 3, 29), time_duration(1, 59, 59)), 1774745999},
      {ptime(date(2026, 3, 29), time_duration(3, 0, 0)), 1774746000},
      {ptime(date(2026, 3, 29), time_duration(3, 14, 59)), 1774746899},
      {ptime(date(2026, 3, 29), time_duration(3, 15, 0)), 1774746900},
      {ptime(date(2026, 7, 1), time_duration(12, 0, 0)), 1782900000},
      {ptime(date(2026, 10, 25), time_duration(3, 0, 0)), 1792893600},
      {ptime(date(2026, 12, 1), time_duration(0, 0, 0)), 1796079600},
  };
  // The first two cases are one second apart in Unix time although the wall clock jumps from
  // 01:59:59 to 03:00:00; an offset kept from the first would make the second an hour too large.
  for (const Case& c : cases)
    EXPECT_EQ(get_ttime(c.wall), c.unix_seconds) << boost::posix_time::to_simple_string(c.wall);
  if (old_tz != nullptr)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(GetTtime, TurnsBackIntoTheSameDate) {
  // Whole seconds, since the round trip through time_t would lose a fraction and the equality
  // would fail.
  const ptime now = boost::posix_time::second_clock::local_time();
  const std::time_t t = static_cast<std::time_t>(get_ttime(now));
  std::tm parts{};
  localtime_r(&t, &parts);
  EXPECT_EQ(boost::posix_time::ptime_from_tm(parts), now);
}

TEST(HostDevice, BaseSignalQueryIsNeverReady) {
  RyvVDevice dev;
  for (const char* name : {"in_va", "", "anything"}) {
    try {
      // Must throw; returning normally reaches the failure below, and the loop still tries the
      // remaining names.
      dev.Get_Value(0, name);
      ADD_FAILURE() << "no exception for " << name;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), "数据未就绪");
    }
  }
}

TEST(HostDevice, ReportSettingsFromAMapLookupAreAllZero) {
  std::map<std::string, RyvVDevice::BAOSetting> settings;
  // operator[] inserts a value-initialised entry for the missing key, so this checks what a first
  // lookup hands out.
  const RyvVDevice::BAOSetting& s = settings["x"];
  EXPECT_FALSE(s.abs_on || s.pct_on || s.period_on);
  EXPECT_EQ(s.abs_delta, 0.0F);
  EXPECT_EQ(s.pct_delta, 0.0F);
  EXPECT_EQ(s.period_minutes, 0.0F);
  EXPECT_EQ(s.last_time, 0U);
  EXPECT_EQ(s.last_value, 0.0F);
}

TEST(HostDevice, InitChecksTheConfiguredDeviceType) {
  RyvSPDevice dev;
  dev.device_type = "nxr";
  Json::Value config;
  config["device_type"] = "other";
  EXPECT_FALSE(dev.Init({}, 12, config));
  // A refused Init leaves the id unset, and the same device can still be initialised afterwards.
  EXPECT_EQ(dev.DataId(), 0U);
  config["device_type"] = "nxr";
  EXPECT_TRUE(dev.Init({}, 12, config));
  EXPECT_EQ(dev.DataId(), 12U);
}

// A device server that refuses is tried again after a back-off, not at
// every command: a second try at once makes no connection even though the
// server now listens; one after the back-off does.
TEST(HostDevice, ANetworkLineThatWouldNotConnectWaitsBeforeTheNextTry) {
  const int port = ryv::testing::free_loopback_port();
  RyvSPDevice dev;
  dev.port_path = "tcp://127.0.0.1:" + std::to_string(port);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(dev.OpenPort());  // refused: nothing listens

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed even if an earlier connection on this port still lingers.
  const int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  EXPECT_FALSE(dev.OpenPort());
  // Tells a try that was held back from one under way: OpenPort() returns false for both.
  EXPECT_FALSE(dev.port_connecting());
  ::usleep(1100000);
  bool open = dev.OpenPort();
  // The connection may complete only after OpenPort() has returned, so it is polled for up to
  // about a second (100 times 10 ms).
  for (int k = 0; k < 100 && !open && dev.port_connecting(); ++k) {
    ::usleep(10000);
    open = dev.OpenPort();
  }
  EXPECT_TRUE(open);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("connect: Connection refused"), std::string::npos) << log;
  EXPECT_NE(log.find("reopened"), std::string::npos) << log;
  ::close(listener);
}

TEST(HostServices, OperationsGoToTheDevicesServicesOrElseTheDefault) {
  ryv::testing::RecordingServices fallback, own;
  // Declared after the recorder and so destroyed before it: the default never points at a dead
  // object.
  ryv::testing::ScopedDefaultServices scope(fallback);
  RyvSPDevice a, b;
  b.set_services(&own);
  const unsigned char record[3] = {1, 2, 3};
  a.SendSP(9, record, 3, true);
  b.SaveDeviceHistory(record, 2);
  b.CheckThresholdBool(1, "k", "id", "t1", "t2", true, 2);
  // Exactly one call also shows that nothing from b, which has its own services, reached the
  // default.
  ASSERT_EQ(fallback.calls.size(), 1U);
  EXPECT_EQ(fallback.calls[0].op, "publish");
  // The recorder keeps the publish id in `level` and the flag in `condition`.
  EXPECT_EQ(fallback.calls[0].level, 9);
  EXPECT_TRUE(fallback.calls[0].condition);
  EXPECT_EQ(fallback.calls[0].bytes, (std::vector<unsigned char>{1, 2, 3}));
  ASSERT_EQ(own.calls.size(), 2U);
  EXPECT_EQ(own.calls[0].bytes, (std::vector<unsigned char>{1, 2}));
  EXPECT_EQ(own.calls[1].instance, 2);
  EXPECT_EQ(own.calls[1].second_text, "t2");
  // Null unbinds the device, so its next operation goes to the default again.
  b.set_services(nullptr);
  b.Reset();
  EXPECT_EQ(fallback.calls.back().op, "reset");
}

}  // namespace
