// The serial framing of the UPS line: encoding command and answer frames,
// and a step-machine decoder for a byte stream that may be split anywhere.
//
// No I/O here: the transport (host/pmbus_protocol.cpp) and the simulator (sim/)
// both use this codec, so each checksum is computed in exactly one place.
//
// A frame on the wire, in characters:
//
//   SOI  VER ADR CID1 CID2|RTN  LENGTH  INFO       CHKSUM  EOI
//   0x7E  2   2   2     2       4       LENID     4       0x0D
//
// Every field between the marks is ASCII hex of bytes, high nibble first
// (sent upper-case, accepted in either case). LENGTH is 16 bits, high byte
// first: LCHKSUM in the top 4 bits, LENID (the number of INFO characters,
// even, at most 4095) in the low 12. LCHKSUM is minus the sum of LENID's
// three nibbles, mod 16. CHKSUM is minus the sum of the character codes
// from VER to the end of INFO, mod 65536, as 4 hex characters.
//
// A decoded frame is laid out as the devices read it:
//
//   byte 0 VER, 1 ADR, 2 CID1, 3 CID2 or RTN, 4..5 LENID (least significant
//   byte first, LCHKSUM removed), 6 onward the LENID/2 INFO bytes.
//
// Threads: a Decoder belongs to one line; nothing here is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ryv::frame {

constexpr unsigned char kSoi = 0x7E;
constexpr unsigned char kEoi = 0x0D;
constexpr std::size_t kMaxLenid = 0x0FFF;             // 12 bits
constexpr std::size_t kMaxInfoBytes = kMaxLenid / 2;  // 2047
constexpr std::size_t kHeaderChars = 12;              // VER ADR CID1 CID2 LENGTH
constexpr std::size_t kChecksumChars = 4;
constexpr std::size_t kOverheadChars = 1 + kHeaderChars + kChecksumChars + 1;  // 18
constexpr std::size_t kMaxFrameChars = kOverheadChars + kMaxLenid;             // 4113
constexpr std::size_t kDecodedHeader = 6;  // VER ADR CID1 RTN LENID(2)
constexpr std::size_t kMaxDecoded = kDecodedHeader + kMaxInfoBytes;
static_assert(kOverheadChars == 18);
static_assert(kMaxDecoded == 2053);

// Whether the decoder checks CHKSUM. Only a fuzz build made with
// RYV_FUZZ_NO_CHECKSUM turns it off, so that the fuzzers reach what lies
// behind the check; a build that ships always checks.
#ifdef RYV_FUZZ_NO_CHECKSUM
inline constexpr bool kVerifyChecksum = false;
#else
inline constexpr bool kVerifyChecksum = true;
#endif

// Raw character positions inside a frame (SOI is position 0).
constexpr std::size_t kPosVer = 1;
constexpr std::size_t kPosAdr = 3;
constexpr std::size_t kPosCid1 = 5;
constexpr std::size_t kPosCid2 = 7;
constexpr std::size_t kPosLength = 9;
constexpr std::size_t kPosInfo = 13;
static_assert(kPosInfo == 1 + kHeaderChars);

// Byte positions inside a decoded frame.
constexpr std::size_t kVer = 0;
constexpr std::size_t kAdr = 1;
constexpr std::size_t kCid1 = 2;
constexpr std::size_t kRtn = 3;  // the command code in a command frame
constexpr std::size_t kLenid = 4;
constexpr std::size_t kInfo = 6;

struct Header {
  std::uint8_t ver = 0x20;
  std::uint8_t adr = 0x01;
  std::uint8_t cid1 = 0x2A;
  std::uint8_t cid2 = 0;  // command code, or RTN in an answer
};

// LENGTH for `lenid` characters of INFO: LCHKSUM << 12 | lenid.
// REQUIRES: lenid <= kMaxLenid.
std::uint16_t length_field(std::size_t lenid);

// CHKSUM of the characters [chars, chars + n).
std::uint16_t frame_checksum(const unsigned char* chars, std::size_t n);

// Replaces `out` with the frame of `header` and the `n` INFO bytes at `info`
// (not kept). REQUIRES: n <= kMaxInfoBytes.
void encode(const Header& header, const unsigned char* info, std::size_t n,
            std::vector<unsigned char>& out);

// Rewrites the CHKSUM of the complete frame in `frame` (SOI to EOI) to match
// its characters, after a field was changed on purpose. REQUIRES: the frame
// is at least kOverheadChars long.
void seal(std::vector<unsigned char>& frame);

// Why a frame was refused, each a distinct check.
enum class Error : std::uint8_t {
  kNone,
  kNotHex,             // a character between the marks that is not a hex digit
  kBadLengthChecksum,  // LCHKSUM does not match LENID
  kOddLength,          // LENID is odd
  kTooLong,            // more characters than LENGTH announces before the end mark
  kLengthMismatch,     // the end mark came before LENGTH's characters were in
  kBadChecksum,        // CHKSUM does not match the characters
  kBrokenOff,          // a new start mark, or the line fell silent, inside a frame
};
const char* describe(Error error);

// The receiving step machine: push bytes one at a time, in any split.
//
// Bytes before a start mark are noise and skipped. Every check is made as
// soon as the bytes for it are in, before anything more is buffered, so a
// frame never grows past 18 + LENID characters; after a failure the decoder
// hunts for the next start mark.
class Decoder {
 public:
  enum class Event : std::uint8_t {
    kNone,   // byte taken, nothing complete
    kFrame,  // a whole valid frame: decoded() and raw() hold it
    kError,  // a frame was refused: error() says why, raw() holds what came
  };

  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Event push(unsigned char byte);
  // The same for the bytes from `next` up to `end`, stopping after the first
  // byte that makes an event: `next` is left just past it (at `end` when
  // every byte was taken without one). A stream pushed this way gives the
  // same events as pushed byte by byte, at a fraction of the cost per byte.
  Event push(const unsigned char*& next, const unsigned char* end);
  // Gives up a frame in progress (the line fell silent). Returns true, with
  // error() kBrokenOff and raw() the partial frame, when one was in
  // progress; false when the decoder was hunting.
  bool abandon();
  // Forgets everything, as if just constructed.
  void reset();

  // True between a start mark and the end of that frame.
  bool in_frame() const { return state_ != State::kHunt; }
  Error error() const { return error_; }
  // The decoded frame (valid after kFrame; after an error, the bytes decoded
  // so far). Always backed by kMaxDecoded bytes.
  const unsigned char* decoded() const { return decoded_.data(); }
  unsigned char* decoded() { return decoded_.data(); }
  std::size_t decoded_size() const { return decoded_size_; }
  std::size_t info_size() const;
  // The frame's characters as received, start mark to end mark.
  const unsigned char* raw() const { return raw_.data(); }
  std::size_t raw_size() const { return raw_size_; }
  // Noise bytes skipped before the start mark of the current or last frame.
  std::size_t noise() const { return noise_before_; }
  // The characters, start mark to end mark, that the LENGTH of the frame in
  // progress announces; 0 until LENGTH is in.
  std::size_t announced_chars() const { return expected_ == 0 ? 0 : 1 + expected_ + 1; }

 private:
  enum class State : std::uint8_t { kHunt, kBody };
  Event step(unsigned char byte);
  void take_info(const unsigned char*& next, const unsigned char* end);
  Event fail(Error error);
  Event finish();
  void start();
  void settle();

  State state_ = State::kHunt;
  Error error_ = Error::kNone;
  std::size_t body_ = 0;      // characters after SOI
  std::size_t expected_ = 0;  // body characters LENGTH announces, once known
  std::size_t noise_ = 0;
  std::size_t noise_before_ = 0;
  bool restart_ = false;   // a start mark broke the last frame off and opens the next
  int high_nibble_ = -1;   // first digit of a pair, -1 when none
  std::uint32_t sum_ = 0;  // of the characters CHKSUM covers, so far
  std::array<unsigned char, kMaxFrameChars> raw_{};
  std::size_t raw_size_ = 0;
  std::array<unsigned char, kMaxDecoded> decoded_{};
  std::size_t decoded_size_ = 0;
};

}  // namespace ryv::frame
