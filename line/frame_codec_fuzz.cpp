// Fuzz target: the frame decoder over arbitrary byte streams.
//
// Beyond what the sanitizers catch, every frame the decoder accepts must be
// exactly what the encoder makes of the decoded header and INFO (hex case
// aside, and the checksum characters when the build accepts any checksum),
// and nothing it reports may exceed the frame bounds.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "line/frame_codec.h"
#include "line/le_bytes.h"

namespace {

namespace frame = ryv::frame;

void check_bounds(const frame::Decoder& decoder) {
  FUZZ_REQUIRE(decoder.raw_size() <= frame::kMaxFrameChars);
  FUZZ_REQUIRE(decoder.decoded_size() <= frame::kMaxDecoded);
  FUZZ_REQUIRE(decoder.info_size() <= frame::kMaxInfoBytes);
}

void check_frame(const frame::Decoder& decoder) {
  const unsigned char* decoded = decoder.decoded();
  const std::size_t lenid = ryv::get_le(decoded + frame::kLenid, 2);
  FUZZ_REQUIRE(lenid <= frame::kMaxLenid && lenid % 2 == 0);
  FUZZ_REQUIRE(decoder.info_size() == lenid / 2);
  FUZZ_REQUIRE(decoder.decoded_size() == frame::kDecodedHeader + lenid / 2);
  FUZZ_REQUIRE(decoder.raw_size() == frame::kOverheadChars + lenid);

  const frame::Header header{.ver = decoded[frame::kVer],
                             .adr = decoded[frame::kAdr],
                             .cid1 = decoded[frame::kCid1],
                             .cid2 = decoded[frame::kRtn]};
  std::vector<unsigned char> again;
  frame::encode(header, decoded + frame::kInfo, decoder.info_size(), again);
  FUZZ_REQUIRE(again.size() == decoder.raw_size());
  const std::size_t checksum_at = again.size() - 1 - frame::kChecksumChars;
  for (std::size_t k = 0; k < again.size(); ++k) {
    const bool checksum_char = k >= checksum_at && k < checksum_at + frame::kChecksumChars;
    if (checksum_char && !frame::kVerifyChecksum) continue;
    FUZZ_REQUIRE(std::toupper(decoder.raw()[k]) == again[k]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  frame::Decoder decoder;
  for (std::size_t k = 0; k < size; ++k) {
    switch (decoder.push(data[k])) {
      case frame::Decoder::Event::kNone:
        break;
      case frame::Decoder::Event::kFrame:
        FUZZ_REQUIRE(decoder.error() == frame::Error::kNone);
        check_frame(decoder);
        break;
      case frame::Decoder::Event::kError:
        FUZZ_REQUIRE(decoder.error() != frame::Error::kNone);
        break;
    }
    check_bounds(decoder);
  }
  const bool was_in_frame = decoder.in_frame();
  FUZZ_REQUIRE(decoder.abandon() == was_in_frame);
  FUZZ_REQUIRE(!decoder.in_frame());
  return 0;
}
