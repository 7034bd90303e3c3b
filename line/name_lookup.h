// Host names looked up without holding the caller: a device server's or a
// broker's name is resolved on a thread of its own, and what came of it,
// an address or a failure, is remembered.
//
// A resolver that never answers costs the caller nothing but, once, the
// time it waits for an answer that is quick (kQuickAnswer, such as a name
// in /etc/hosts): find() reports kPending and the caller asks again later. A
// failure is kept for a back-off (kFirstBackoff, doubling at each failure
// in a row up to kLongestBackoff) and answered at once meanwhile, so a
// name that does not resolve is not looked up at every retry. A found
// address is kept for kKeepFound; after that the next find() looks the name
// up again and answers the address it had until a new one comes (if none
// does, the old one stays). A numeric address is answered at once and never
// kept.
//
// Threads: find() from any thread; each lookup runs on a detached thread
// with every signal blocked, at most kMostRunning at once (more wait their
// turn, pending). A lookup still running when the process ends is simply
// abandoned.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace ryv::line {

struct NameAnswer {
  enum class State : std::uint8_t { kPending, kFound, kFailed };
  State state = State::kPending;
  sockaddr_storage address{};  // kFound: the first address found
  socklen_t address_size = 0;
  std::string error;  // kFailed: "cannot resolve HOST: ..."
};

class NameLookups {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kQuickAnswer = std::chrono::milliseconds(5);
  static constexpr auto kFirstBackoff = std::chrono::seconds(1);
  static constexpr auto kLongestBackoff = std::chrono::minutes(5);
  static constexpr auto kKeepFound = std::chrono::minutes(5);
  static constexpr int kMostRunning = 16;

  // What is known of HOST:PORT (a TCP service), starting a lookup when
  // nothing is known or what is known has run out. Never blocks for more
  // than kQuickAnswer.
  static NameAnswer find(const std::string& host, const std::string& port);

  // Forgets every name: for tests that change what a name resolves to.
  static void forget_all();
};

// The found address as numbers ("192.0.2.1", "::1"), for a library that
// would look a name up again itself. REQUIRES: `found` is kFound.
std::string numeric_host(const NameAnswer& found);

}  // namespace ryv::line
