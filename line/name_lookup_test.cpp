// Name lookups off the caller's thread, against a resolver that never
// answers and one that says a name does not exist (testing/held_resolver.cpp
// stands in for the C library's lookup of those names).
#include "line/name_lookup.h"

#include <netinet/in.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

extern "C" int ryv_held_lookups();
extern "C" int ryv_missing_lookups();

namespace {

using ryv::line::NameAnswer;
using ryv::line::NameLookups;
using State = NameAnswer::State;
using Clock = std::chrono::steady_clock;

// find() until it has an answer, at most `limit`.
NameAnswer answer_of(const std::string& host, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  NameAnswer a = NameLookups::find(host, "4001");
  while (a.state == State::kPending && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    a = NameLookups::find(host, "4001");
  }
  return a;
}

TEST(NameLookups, AResolverThatNeverAnswersHoldsNoCallerAndIsAskedOnce) {
  NameLookups::forget_all();
  const int before = ryv_held_lookups();
  const auto start = Clock::now();
  for (int k = 0; k < 20; ++k)
    EXPECT_EQ(NameLookups::find("ups.held.invalid", "4001").state, State::kPending);
  // Twenty asks, each waiting at most the quick answer: nowhere near the
  // resolver's minute.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ryv_held_lookups() - before, 1);
}

TEST(NameLookups, AFailureIsRememberedForItsBackoffThenLookedUpAgain) {
  NameLookups::forget_all();
  const int before = ryv_missing_lookups();
  const NameAnswer first = answer_of("ups.missing.invalid", std::chrono::seconds(5));
  ASSERT_EQ(first.state, State::kFailed);
  EXPECT_EQ(first.error.rfind("cannot resolve ups.missing.invalid: ", 0), 0U) << first.error;
  for (int k = 0; k < 50; ++k)
    EXPECT_EQ(NameLookups::find("ups.missing.invalid", "4001").state, State::kFailed);
  EXPECT_EQ(ryv_missing_lookups() - before, 1);
  std::this_thread::sleep_for(NameLookups::kFirstBackoff + std::chrono::milliseconds(100));
  EXPECT_EQ(answer_of("ups.missing.invalid", std::chrono::seconds(5)).state, State::kFailed);
  EXPECT_EQ(ryv_missing_lookups() - before, 2);
  // The back-off has doubled: the next lookup waits another two seconds.
  std::this_thread::sleep_for(NameLookups::kFirstBackoff + std::chrono::milliseconds(100));
  EXPECT_EQ(NameLookups::find("ups.missing.invalid", "4001").state, State::kFailed);
  EXPECT_EQ(ryv_missing_lookups() - before, 2);
}

TEST(NameLookups, NumbersAndLocalNamesAreAnsweredAtOnce) {
  NameLookups::forget_all();
  const struct {
    const char* host;
    int family;
  } rows[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"localhost", 0}};
  for (const auto& row : rows) {
    // A name in /etc/hosts comes within the quick answer, or just after it
    // on a loaded machine.
    const NameAnswer a = answer_of(row.host, std::chrono::seconds(5));
    ASSERT_EQ(a.state, State::kFound) << row.host << ": " << a.error;
    if (row.family != 0) {
      EXPECT_EQ(a.address.ss_family, row.family) << row.host;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.address);
    EXPECT_EQ(ntohs(in->sin_port), 4001) << row.host;  // same place in sockaddr_in6
    EXPECT_FALSE(ryv::line::numeric_host(a).empty()) << row.host;
  }
  // A held name does not hold up the others.
  EXPECT_EQ(NameLookups::find("other.held.invalid", "4001").state, State::kPending);
  EXPECT_EQ(answer_of("localhost", std::chrono::seconds(5)).state, State::kFound);
}

}  // namespace
