// The host loop: deadlines fire in order and on time, descriptors wake it,
// a stop signal ends it, other signals taken call their handlers.
#include "ryvhost/base/event_loop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <random>
#include <thread>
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

// Writes `total` bytes into a socket that takes them slowly: waits for
// output room meanwhile, and for nothing else.
class SocketWriter : public Pollable {
 public:
  SocketWriter(int fd, std::size_t total) : fd_(fd), left_(total) {}
  int fd() const override { return fd_; }
  void on_readable(Clock::time_point, bool) override { ++reads; }
  std::optional<Clock::time_point> deadline() const override { return std::nullopt; }
  void on_deadline(Clock::time_point) override {}
  bool wants_read() const override { return false; }
  bool wants_write() const override { return fd_ >= 0 && left_ > 0; }
  void on_writable(Clock::time_point) override {
    ++wakes;
    const std::string chunk(std::min<std::size_t>(left_, 4096), 'x');
    const ssize_t n = ::send(fd_, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) left_ -= static_cast<std::size_t>(n);
    if (n < 0 && errno != EAGAIN) fd_ = -1;  // the peer is gone
  }
  std::size_t left() const { return left_; }
  int reads = 0, wakes = 0;

 private:
  int fd_;
  std::size_t left_;
};

TEST(EventLoop, AWriterIsWokenForOutputRoomAndByAHangUp) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  EventLoop loop;
  SocketWriter writer(fds[0], 1 << 20);  // far more than the socket buffers hold
  loop.add(writer);
  ASSERT_EQ(::write(fds[1], "ignored", 7), 7);  // input waits, but is not asked for
  std::size_t drained = 0;
  std::thread reader([&] {
    char buf[65536];
    while (drained < (1U << 20)) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) break;
      drained += static_cast<std::size_t>(n);
    }
  });
  EXPECT_FALSE(loop.run([&] { return writer.left() == 0; }));
  reader.join();
  EXPECT_EQ(drained, std::size_t{1} << 20);
  EXPECT_EQ(writer.reads, 0);
  EXPECT_GT(writer.wakes, 1);

  // The peer goes while output waits: the writer hears of it and lets go.
  loop.remove(writer);
  SocketWriter stuck(fds[0], 1 << 20);
  loop.add(stuck);
  ::close(fds[1]);
  EXPECT_FALSE(loop.run([&] { return stuck.fd() < 0; }));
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

TEST(EventLoop, ATakenSignalCallsItsHandlerOnceForWhatCameInATurn) {
  EventLoop loop;
  int resized = 0, hung_up = 0;
  loop.on_signal(SIGWINCH, [&] { ++resized; });
  loop.on_signal(SIGHUP, [&] { ++hung_up; });  // whose default would end the test
  // Blocked by the loop: they wait, the two of a kind as one.
  ::raise(SIGWINCH);
  ::raise(SIGWINCH);
  ::raise(SIGHUP);
  EXPECT_FALSE(loop.run([&] { return resized > 0 && hung_up > 0; }));
  EXPECT_EQ(resized, 1);
  EXPECT_EQ(hung_up, 1);
}

}  // namespace
