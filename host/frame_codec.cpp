/*
 * Turns header fields and INFO bytes into a frame of hex characters between a start and an end
 * mark, and back again one received byte at a time. Encoding writes the length field with its own
 * checksum, then seals the frame with a checksum over the characters. The decoder hunts for a
 * start mark, collects digits up to the announced length and checks them at the end mark. Its
 * buffers keep the last frame, good or refused, until the next start mark is taken up.
 */
#include "host/frame_codec.h"

namespace ryv::frame {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void put_hex(std::vector<unsigned char>& out, std::uint64_t value, std::size_t digits) {
  for (std::size_t k = digits; k-- > 0;)
    out.push_back(static_cast<unsigned char>(kHexDigits[(value >> (4 * k)) & 0xF]));
}

// The characters must already have passed hex_value: its -1 for any other would set every bit of
// the result.
std::uint64_t read_hex(const unsigned char* chars, std::size_t digits) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < digits; ++k)
    value = value << 4 | static_cast<unsigned>(hex_value(chars[k]));
  return value;
}

}  // namespace

// The top nibble makes the four nibbles add up to a multiple of 16: lenid 0x068 sums to 14, so the
// field is 0x2068. The outer % 16 turns 16 into 0 for a zero sum. lenid must fit in 12 bits, or it
// would run into the checksum nibble.
std::uint16_t length_field(std::size_t lenid) {
  const std::size_t nibbles = (lenid & 0xF) + (lenid >> 4 & 0xF) + (lenid >> 8 & 0xF);
  const std::size_t lchksum = (16 - nibbles % 16) % 16;
  return static_cast<std::uint16_t>(lchksum << 12 | lenid);
}

// Two's complement of the 16-bit sum of the characters themselves, not of the bytes they spell:
// "20" is 0x32 + 0x30 = 0x62 and gives 0xFF9E.
std::uint16_t frame_checksum(const unsigned char* chars, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += chars[k];
  return static_cast<std::uint16_t>(0x10000U - (sum & 0xFFFFU));
}

void encode(const Header& header, const unsigned char* info, std::size_t n,
            std::vector<unsigned char>& out) {
  out.clear();
  out.reserve(kOverheadChars + 2 * n);
  out.push_back(kSoi);
  for (std::uint8_t byte : {header.ver, header.adr, header.cid1, header.cid2}) put_hex(out, byte, 2);
  put_hex(out, length_field(2 * n), 4);
  for (std::size_t k = 0; k < n; ++k) put_hex(out, info[k], 2);
  out.resize(out.size() + kChecksumChars);  // CHKSUM, written by seal()
  out.push_back(kEoi);
  seal(out);
}

// Overwrites the checksum in place, found by counting back from the end mark, so the frame must
// already have its full size.
void seal(std::vector<unsigned char>& frame) {
  const std::size_t checksum_at = frame.size() - 1 - kChecksumChars;
  const std::uint16_t checksum = frame_checksum(frame.data() + kPosVer, checksum_at - kPosVer);
  for (std::size_t k = 0; k < kChecksumChars; ++k)
    frame[checksum_at + k] =
        static_cast<unsigned char>(kHexDigits[checksum >> (4 * (kChecksumChars - 1 - k)) & 0xF]);
}

const char* describe(Error error) {
  switch (error) {
    case Error::kNone: return "ok";
    case Error::kNotHex: return "not a hex digit";
    case Error::kBadLengthChecksum: return "length checksum wrong";
    case Error::kOddLength: return "odd length";
    case Error::kTooLong: return "longer than its length";
    case Error::kLengthMismatch: return "shorter than its length";
    case Error::kBadChecksum: return "frame checksum wrong";
    case Error::kBrokenOff: return "broken off";
  }
  return "unknown";
}

std::size_t Decoder::info_size() const {
  return decoded_size_ > kInfo ? decoded_size_ - kInfo : 0;
}

void Decoder::reset() {
  state_ = State::kHunt;
  error_ = Error::kNone;
  body_ = expected_ = noise_ = noise_before_ = 0;
  high_nibble_ = -1;
  raw_size_ = decoded_size_ = 0;
  restart_ = false;
}

void Decoder::start() {
  state_ = State::kBody;
  error_ = Error::kNone;
  body_ = expected_ = 0;
  high_nibble_ = -1;
  raw_[0] = kSoi;
  raw_size_ = 1;
  decoded_size_ = 0;
  // Bytes skipped since the last frame ended, including the tail of a refused one.
  noise_before_ = noise_;
  noise_ = 0;
}

void Decoder::settle() {
  if (!restart_) return;
  restart_ = false;
  start();
}

Decoder::Event Decoder::fail(Error error) {
  error_ = error;
  state_ = State::kHunt;
  return Event::kError;
}

Decoder::Event Decoder::push(unsigned char byte) {
  // A start mark held back by the previous call opens its frame before this byte is looked at.
  settle();
  if (state_ == State::kHunt) {
    if (byte == kSoi) {
      start();
    } else {
      ++noise_;
    }
    return Event::kNone;
  }
  if (byte == kSoi) {
    restart_ = true;  // this start mark opens the next frame once the caller has seen the error
    error_ = Error::kBrokenOff;
    return Event::kError;
  }
  if (byte == kEoi) {
    raw_[raw_size_++] = byte;
    return finish();
  }
  const int digit = hex_value(byte);
  if (digit < 0) {
    raw_[raw_size_++] = byte;
    return fail(Error::kNotHex);
  }
  // The size bound: nothing past what LENGTH announces is ever buffered.
  if (body_ >= kHeaderChars && body_ == expected_) return fail(Error::kTooLong);
  raw_[raw_size_++] = byte;
  ++body_;
  if (high_nibble_ < 0) {
    high_nibble_ = digit;
    return Event::kNone;
  }
  const auto value = static_cast<unsigned char>(high_nibble_ << 4 | digit);
  high_nibble_ = -1;
  const std::size_t pair = body_ / 2 - 1;  // byte index in wire order
  if (pair < kLenid) {
    decoded_[pair] = value;
    decoded_size_ = pair + 1;
  } else if (pair == kLenid + 1) {
    // Taken from the raw characters, as the first length byte was not stored on its own. "E002"
    // gives lenid 2, so 12 + 2 + 4 = 18 characters are expected between the marks.
    const auto length = static_cast<std::uint16_t>(read_hex(raw_.data() + kPosLength, 4));
    const std::size_t lenid = length & kMaxLenid;
    decoded_[kLenid] = static_cast<unsigned char>(lenid & 0xFF);
    decoded_[kLenid + 1] = static_cast<unsigned char>(lenid >> 8);
    decoded_size_ = kDecodedHeader;
    if (length_field(lenid) != length) return fail(Error::kBadLengthChecksum);
    if (lenid % 2 != 0) return fail(Error::kOddLength);
    expected_ = kHeaderChars + lenid + kChecksumChars;
  } else if (pair > kLenid + 1 && body_ <= expected_ - kChecksumChars) {
    decoded_[pair] = value;  // INFO byte k lands at kInfo + k
    decoded_size_ = pair + 1;
  }
  return Event::kNone;
}

Decoder::Event Decoder::finish() {
  // Until the length is read expected_ is 0, so an end mark right after the start mark would match
  // without the first test.
  if (body_ < kHeaderChars || body_ != expected_) return fail(Error::kLengthMismatch);
  const std::size_t checksum_at = raw_size_ - 1 - kChecksumChars;
  const auto received = static_cast<std::uint16_t>(read_hex(raw_.data() + checksum_at, 4));
  if (frame_checksum(raw_.data() + kPosVer, checksum_at - kPosVer) != received)
    return fail(Error::kBadChecksum);
  state_ = State::kHunt;
  error_ = Error::kNone;
  return Event::kFrame;
}

bool Decoder::abandon() {
  // A held-back start mark counts as a frame begun, so it too is reported as broken off.
  settle();
  if (state_ == State::kHunt) return false;
  fail(Error::kBrokenOff);
  return true;
}

}  // namespace ryv::frame
