// The host loop: deadlines fire in order and on time, descriptors wake it,
// a stop signal ends it.
#include "ryvhost/event_loop.h"

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ryvhost::Clock;
using ryvhost::EventLoop;
using ryvhost::Pollable;

// Fires once at `when` and records the order.
class Timer : public Pollable {
 public:
  Timer(int id, Clock::time_point when, std::vector<int>& fired)
      : id_(id), when_(when), fired_(fired) {}
  int fd() const override { return -1; }
  void on_readable(Clock::time_point, bool) override {}
  std::optional<Clock::time_point> deadline() const override {
    return done_ ? std::nullopt : std::optional(when_);
  }
  void on_deadline(Clock::time_point now) override {
    EXPECT_GE(now, when_);  // never early
    done_ = true;
    fired_.push_back(id_);
  }
  void move_to(Clock::time_point when) { when_ = when; }

 private:
  int id_;
  Clock::time_point when_;
  std::vector<int>& fired_;
  bool done_ = false;
};

TEST(EventLoop, DeadlinesFireInTheirOrderWhateverTheOrderOfAdding) {
  EventLoop loop;
  std::vector<int> fired;
  std::vector<std::unique_ptr<Timer>> timers;
  std::mt19937 rng(7);
  const auto start = Clock::now();
  std::vector<std::pair<Clock::duration, int>> plan;
  for (int id = 0; id < 300; ++id) {
    const auto offset = std::chrono::microseconds(rng() % 20000);
    plan.push_back({offset, id});
    timers.push_back(std::make_unique<Timer>(id, start + offset, fired));
    loop.add(*timers.back());
  }
  // Moving and removing keeps the heap in order too.
  timers[10]->move_to(start + std::chrono::microseconds(25000));
  loop.refresh(*timers[10]);
  plan[10].first = std::chrono::microseconds(25000);
  loop.remove(*timers[20]);
  plan.erase(plan.begin() + 20);

  loop.run([&] { return fired.size() == plan.size(); });
  std::map<int, Clock::duration> offset_of;
  for (const auto& [offset, id] : plan) offset_of[id] = offset;
  ASSERT_EQ(fired.size(), plan.size());
  for (std::size_t i = 1; i < fired.size(); ++i)
    EXPECT_LE(offset_of.at(fired[i - 1]), offset_of.at(fired[i])) << "at " << i;
  EXPECT_EQ(std::count(fired.begin(), fired.end(), 20), 0);
}

class PipeReader : public Pollable {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  int fd() const override { return fd_; }
  void on_readable(Clock::time_point, bool hung_up) override {
    char buf[16];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || hung_up) fd_ = -1;  // the writer is gone; stop watching
  }
  std::optional<Clock::time_point> deadline() const override { return std::nullopt; }
  void on_deadline(Clock::time_point) override {}
  std::string got;

 private:
  int fd_;
};

TEST(EventLoop, ADescriptorWakesItAndIsDroppedWhenThePollableLetsGo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EventLoop loop;
  PipeReader reader(fds[0]);
  loop.add(reader);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ::close(fds[1]);
  EXPECT_FALSE(loop.run([&] { return reader.fd() < 0; }));
  EXPECT_EQ(reader.got, "abc");
  ::close(fds[0]);
}

TEST(EventLoop, SigtermEndsTheRunAfterTheCurrentStep) {
  EventLoop loop;
  std::vector<int> fired;
  Timer far(1, Clock::now() + std::chrono::hours(1), fired);
  loop.add(far);
  ::raise(SIGTERM);  // blocked by the loop: it waits on its signalfd
  EXPECT_TRUE(loop.run([] { return false; }));
  EXPECT_TRUE(fired.empty());
}

}  // namespace
