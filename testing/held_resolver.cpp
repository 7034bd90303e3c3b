// A stand-in for the C library's getaddrinfo that plays an unlucky site's
// resolver for names under two test domains, and passes every other name
// to the real one:
//   NAME.held.invalid     the resolver never answers: the call blocks for
//                         RYV_HELD_LOOKUP_SECONDS (60 by default), then
//                         fails with EAI_AGAIN, as a timed-out lookup does;
//   NAME.missing.invalid  the name does not exist: EAI_NONAME at once.
// Linked into a test program it takes the place of the library's function
// for the whole program; built as a module it is put before the library
// with LD_PRELOAD into a program a test runs.
#include <dlfcn.h>
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace {

std::atomic<int> lookups_held{0};
std::atomic<int> lookups_missing{0};

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

extern "C" {

// Lookups of each test domain made so far in this program.
int ryv_held_lookups() { return lookups_held.load(); }
int ryv_missing_lookups() { return lookups_missing.load(); }

int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const std::string_view name = node != nullptr ? node : "";
  // Asked for numbers only, no resolver is asked.
  const bool numbers_only = hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0;
  if (!numbers_only && ends_with(name, ".held.invalid")) {
    ++lookups_held;
    const char* seconds = std::getenv("RYV_HELD_LOOKUP_SECONDS");
    ::sleep(static_cast<unsigned>(seconds != nullptr ? std::atoi(seconds) : 60));
    return EAI_AGAIN;
  }
  if (!numbers_only && ends_with(name, ".missing.invalid")) {
    ++lookups_missing;
    return EAI_NONAME;
  }
  using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  return real(node, service, hints, res);
}

}  // extern "C"
