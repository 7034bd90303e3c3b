// Fuzz target: a NUT client's bytes into one connection. The first byte
// sets the size of the pieces the rest arrives in (1 to 64 bytes); the rest
// is what the client sends, most usefully request lines.
//
// Beyond what the sanitizers catch: receive never throws; what one call
// appends is whole lines; no line of input is answered with more than the
// longest answer this directory has; nothing is answered once LOGOUT was;
// the connection holds at most its one login, and none once it is gone;
// and no log line carries a control byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "nut/protocol.h"

namespace {

class TwoUpses : public nut::UpsDirectory {
 public:
  std::size_t count() const override { return 2; }
  const nut::Ups& at(std::size_t i) const override { return i == 0 ? fresh_ : stale_; }
  const nut::Ups* find(std::string_view name) const override {
    if (name == fresh_.name) return &fresh_;
    return name == stale_.name ? &stale_ : nullptr;
  }
  bool stale(const nut::Ups& ups) const override { return &ups == &stale_; }

 private:
  const nut::Ups fresh_{"ups-1",
                        R"(Rack "A" \ left)",
                        {{"ups.status", "OL", "UPS status", false, 64},
                         {"battery.charge", "100", "Battery charge (%)", true, 0}}};
  const nut::Ups stale_{"ups-2", "Spare", {{"ups.status", "OB LB", "UPS status", false, 64}}};
};

// LIST VAR ups-1 and HELP, the longest, stay well below it.
constexpr std::size_t kLongestAnswer = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ryv::fuzz::Input input(data, size);
  const std::size_t piece = 1 + input.byte() % 64;
  const std::vector<std::uint8_t> rest = input.bytes(input.remaining());
  const std::string_view sent(reinterpret_cast<const char*>(rest.data()), rest.size());

  TwoUpses upses;
  bool log_printable = true;
  nut::Server server(upses, {{"admin", {"secret", true}}, {"mon", {"watch", false}}}, "fuzz 1",
                     [&log_printable](std::string_view line) {
                       for (const char c : line)
                         if (static_cast<unsigned char>(c) < 0x20) log_printable = false;
                     });
  {
    nut::Session session(server, "192.0.2.1");
    std::string reply;
    bool open = true;
    for (std::size_t at = 0; at < sent.size(); at += piece) {
      const std::size_t before = reply.size();
      bool still_open = false;
      bool threw = false;
      try {
        still_open = session.receive(sent.substr(at, piece), reply);
      } catch (...) {
        threw = true;
      }
      FUZZ_REQUIRE(!threw);
      FUZZ_REQUIRE(open || (!still_open && reply.size() == before));
      open = still_open;
      FUZZ_REQUIRE(reply.size() == before || reply.back() == '\n');
      FUZZ_REQUIRE(server.logins("ups-1") + server.logins("ups-2") <= 1);
    }
    std::size_t lines = 1;
    for (const char c : sent) lines += c == '\n' ? 1 : 0;
    FUZZ_REQUIRE(reply.size() <= lines * kLongestAnswer);
  }
  FUZZ_REQUIRE(server.logins("ups-1") + server.logins("ups-2") == 0);
  FUZZ_REQUIRE(log_printable);
  return 0;
}
