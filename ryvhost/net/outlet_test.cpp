// The outlets' seam: a dummy outlet needs nothing but its start function
// and a line in a table, and OutletSet drives every outlet in one order.
#include "ryvhost/net/outlet.h"

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ryvhost {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> journal;  // what the dummies were told, in order

class NoHistory : public HistoryMarks, public HistoryReads {
 public:
  bool query_now(const std::function<void(HistoryQueries&)>&) override { return false; }
  void save_outbox_mark(std::string_view, std::int64_t) override {}
  void commit() override {}
  std::uint64_t write_errors() const override { return 0; }
  void query(Query, Done done) override { done(false); }
};

class DummyOutlet : public Outlet, public UnitObserver {
 public:
  explicit DummyOutlet(std::string name) : name_(std::move(name)) {}
  ~DummyOutlet() override { journal.push_back(name_ + " gone"); }
  std::vector<OutletAddress> addresses() const override {
    return {{name_ + " at here", OutletAddress::Kind::address},
            {"try " + name_, OutletAddress::Kind::hint}};
  }
  UnitObserver* observer() override { return this; }
  void units_attached(Clock::time_point) override { journal.push_back(name_ + " attached"); }
  void after_commit() override { journal.push_back(name_ + " commit"); }
  void finish(std::chrono::milliseconds limit) override {
    journal.push_back(name_ + " finish" + (limit <= std::chrono::milliseconds(500) ? "" : " late"));
  }

 private:
  std::string name_;
};

std::unique_ptr<Outlet> start_first(OutletContext&) {
  return std::make_unique<DummyOutlet>("first");
}
std::unique_ptr<Outlet> start_second(OutletContext&) {
  return std::make_unique<DummyOutlet>("second");
}
std::unique_ptr<Outlet> start_unconfigured(OutletContext&) { return nullptr; }
std::unique_ptr<Outlet> start_refused(OutletContext&) {
  throw std::runtime_error("dummy: cannot listen");
}

class OutletSetTest : public ::testing::Test {
 protected:
  void SetUp() override { journal.clear(); }

  SiteConfig config;
  LiveUnits units;
  NoHistory history;
  EventLoop loop;
  std::ostringstream log_text;
  HostLog log{log_text};
  OutletContext context{.config = config,
                        .units = units,
                        .history = history,
                        .history_reads = history,
                        .loop = loop,
                        .log = log,
                        .wall = [] { return std::int64_t{0}; }};
};

TEST_F(OutletSetTest, DrivesEveryConfiguredOutletInTheTablesOrder) {
  const StartOutlet table[] = {&start_first, &start_unconfigured, &start_second};
  {
    OutletSet outlets(table, context);
    ASSERT_FALSE(outlets.empty());
    std::vector<std::string> addresses;
    for (const OutletAddress& a : outlets.addresses()) addresses.push_back(a.text);
    EXPECT_THAT(addresses,
                ElementsAre("first at here", "try first", "second at here", "try second"));
    // The view of the units takes the round first: the outlets read it.
    const std::vector<UnitObserver*> observers = outlets.observers();
    ASSERT_EQ(observers.size(), 3u);
    EXPECT_EQ(observers[0], &units);

    outlets.after_commit();  // before the units are attached: nothing yet
    EXPECT_THAT(journal, IsEmpty());
    outlets.units_attached(Clock::now());
    outlets.after_commit();
    outlets.finish(std::chrono::milliseconds(500));
    outlets.finish(std::chrono::milliseconds(500));  // once only
    outlets.after_commit();                          // nothing after the finish
  }
  EXPECT_THAT(journal,
              ElementsAre("first attached", "second attached", "first commit", "second commit",
                          "first finish", "second finish", "second gone", "first gone"));
}

TEST_F(OutletSetTest, WithoutOutletsTheViewOfTheUnitsTakesNoRounds) {
  const StartOutlet table[] = {&start_unconfigured};
  OutletSet outlets(table, context);
  EXPECT_TRUE(outlets.empty());
  EXPECT_THAT(outlets.observers(), IsEmpty());
  EXPECT_THAT(outlets.addresses(), IsEmpty());
}

TEST_F(OutletSetTest, AnOutletThatCannotStartStopsTheRunAndUndoesTheOthers) {
  const StartOutlet table[] = {&start_first, &start_refused, &start_second};
  EXPECT_THROW(
      {
        try {
          OutletSet outlets(table, context);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "dummy: cannot listen");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THAT(journal, ElementsAre("first gone"));
}

}  // namespace
}  // namespace ryvhost
