// Fuzz target: the Telnet decoder over arbitrary bytes from a device
// server, in two pieces split where the first byte says.
//
// Beyond what the sanitizers catch: the data never holds more bytes than
// came; whatever the bytes, the line's own data escaped and sent behind
// them comes out whole once the decoder is back in data (after an IAC SE
// or a command ends what was open); and the replies stay bounded, each
// request answered at most once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "line/telnet_codec.h"

namespace telnet = ryv::telnet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const unsigned char* bytes = data + 1;
  const std::size_t n = size - 1;
  telnet::TelnetDecoder decoder;
  std::vector<unsigned char> out;
  decoder.push(bytes, cut > n ? n : cut, out);
  decoder.push(bytes + (cut > n ? n : cut), n - (cut > n ? n : cut), out);
  FUZZ_REQUIRE(out.size() <= n);
  // At most one answer of three bytes for each verb class and option.
  FUZZ_REQUIRE(decoder.take_replies().size() <= 2 * 256 * 3);

  // Back to data: a subnegotiation is ended, a command is completed.
  const unsigned char close_all[] = {0xFF, 0xF0, 0xFF, 0xF0, 0xFF, 0xF1, 0xFF, 0xF1};
  std::vector<unsigned char> ignored;
  decoder.push(close_all, sizeof close_all, ignored);
  std::vector<unsigned char> wire;
  telnet::escape(bytes, n, wire);
  std::vector<unsigned char> again;
  decoder.push(wire.data(), wire.size(), again);
  FUZZ_REQUIRE(again == std::vector<unsigned char>(bytes, bytes + n));
  return 0;
}
