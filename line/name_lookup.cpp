#include "line/name_lookup.h"

#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace ryv::line {
namespace {

using Clock = NameLookups::Clock;

struct Entry {
  NameAnswer answer;  // kPending until the first lookup ends
  bool running = false;
  bool waiting_turn = false;  // wants a lookup, none free
  Clock::time_point look_again_at{};
  Clock::duration backoff{};
};

// The process's one table: every line and client share what is known of a
// name. Never destroyed, so that a lookup thread still running at exit
// finds it.
struct Table {
  std::mutex mutex;
  std::condition_variable answered;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  int running = 0;
};

Table& table() {
  static auto* t = new Table;
  return *t;
}

bool numeric(const std::string& host, const std::string& port, NameAnswer& answer) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    return false;
  answer.state = NameAnswer::State::kFound;
  std::memcpy(&answer.address, found->ai_addr, found->ai_addrlen);
  answer.address_size = found->ai_addrlen;
  ::freeaddrinfo(found);
  return true;
}

void look_up(std::string host, std::string port, std::shared_ptr<Entry> entry);

// Whether a lookup started now. REQUIRES: the table's mutex is held.
bool start(Table& t, const std::string& host, const std::string& port,
           const std::shared_ptr<Entry>& entry) {
  if (entry->running) return false;
  if (t.running >= NameLookups::kMostRunning) {
    entry->waiting_turn = true;
    return false;
  }
  entry->running = true;
  entry->waiting_turn = false;
  ++t.running;
  // The thread takes no signal: SIGTERM and SIGINT are the host loop's.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  std::thread(look_up, host, port, entry).detach();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return true;
}

void look_up(std::string host, std::string port, std::shared_ptr<Entry> entry) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  Table& t = table();
  std::lock_guard lock(t.mutex);
  const auto now = Clock::now();
  if (status == 0 && found != nullptr) {
    entry->answer.state = NameAnswer::State::kFound;
    entry->answer.address = {};
    std::memcpy(&entry->answer.address, found->ai_addr, found->ai_addrlen);
    entry->answer.address_size = found->ai_addrlen;
    entry->answer.error.clear();
    entry->backoff = {};
    entry->look_again_at = now + NameLookups::kKeepFound;
  } else if (entry->answer.state == NameAnswer::State::kFound) {
    // A name that resolved keeps its address while it no longer does.
    entry->backoff = std::clamp<Clock::duration>(entry->backoff * 2, NameLookups::kFirstBackoff,
                                                 NameLookups::kLongestBackoff);
    entry->look_again_at = now + entry->backoff;
  } else {
    entry->answer.state = NameAnswer::State::kFailed;
    entry->answer.error = "cannot resolve " + host + ": " +
                          (status == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(status));
    entry->backoff = std::clamp<Clock::duration>(entry->backoff * 2, NameLookups::kFirstBackoff,
                                                 NameLookups::kLongestBackoff);
    entry->look_again_at = now + entry->backoff;
  }
  if (found != nullptr) ::freeaddrinfo(found);
  entry->running = false;
  --t.running;
  // The first name that waits for a free lookup takes this one's.
  for (auto& [key, other] : t.entries)
    if (other->waiting_turn) {
      const auto space = key.find(' ');
      start(t, key.substr(0, space), key.substr(space + 1), other);
      break;
    }
  t.answered.notify_all();
}

}  // namespace

NameAnswer NameLookups::find(const std::string& host, const std::string& port) {
  NameAnswer answer;
  if (numeric(host, port, answer)) return answer;
  Table& t = table();
  std::unique_lock lock(t.mutex);
  auto& entry = t.entries[host + ' ' + port];
  if (entry == nullptr) entry = std::make_shared<Entry>();
  const auto keep = entry;  // the map may move while we wait
  bool started = false;
  if (Clock::now() >= keep->look_again_at && !keep->running) {
    if (keep->answer.state == NameAnswer::State::kFailed) keep->answer = {};  // pending again
    started = start(t, host, port, keep);
  }
  // Only a lookup just started is waited for: one that is still running
  // has shown it is not quick.
  if (started) t.answered.wait_for(lock, kQuickAnswer, [&] { return !keep->running; });
  return keep->answer;
}

void NameLookups::forget_all() {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.entries.clear();
}

std::string numeric_host(const NameAnswer& found) {
  char text[NI_MAXHOST] = "";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&found.address), found.address_size, text,
                sizeof text, nullptr, 0, NI_NUMERICHOST);
  return text;
}

}  // namespace ryv::line
