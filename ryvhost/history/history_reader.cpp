#include "ryvhost/history/history_reader.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace ryvhost {

HistoryReader::HistoryReader(const std::filesystem::path& database,
                             std::chrono::milliseconds busy_timeout, HostLog& log, EventLoop& loop)
    : store_(database, HistoryStore::Mode::read_only, Synchronous::normal, 0, busy_timeout),
      log_(log),
      loop_(loop),
      event_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  if (event_fd_ < 0)
    throw SqliteError(std::string("history reader: eventfd: ") + std::strerror(errno));
  thread_ = std::thread([this] { work(); });
  loop_.add(*this);
}

HistoryReader::~HistoryReader() {
  loop_.remove(*this);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  // Safe from another thread while the connection is open: a long read
  // ends at its next step instead of running to its end.
  sqlite3_interrupt(store_.database().handle());
  thread_.join();
  ::close(event_fd_);
}

void HistoryReader::submit(Read read, Done done) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back({std::move(read), std::move(done), {}});
  }
  wake_.notify_one();
}

std::size_t HistoryReader::queued() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

void HistoryReader::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    if (stopping_) return;
    Job job = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    try {
      job.read(store_);
    } catch (const std::exception& e) {
      job.fault = e.what();
      if (job.fault.empty()) job.fault = "unknown error";
    }
    lock.lock();
    finished_.push_back(std::move(job));
    const std::uint64_t one = 1;
    // Never full: the loop reads the count back to 0 each time it wakes.
    [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
  }
}

void HistoryReader::on_readable(Clock::time_point, bool) {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(event_fd_, &count, sizeof count);
  std::deque<Job> done;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    done.swap(finished_);
  }
  for (Job& job : done) {
    if (!job.fault.empty())
      log_.line(Priority::error, "history database: cannot read: " + job.fault);
    job.done(job.fault.empty());
  }
}

}  // namespace ryvhost
