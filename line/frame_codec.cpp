#include "line/frame_codec.h"

#include <algorithm>

namespace ryv::frame {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The value of every character as a hex digit, -1 for a non-digit: one
// look-up per received character.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      values[c] = static_cast<std::int8_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      values[c] = static_cast<std::int8_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      values[c] = static_cast<std::int8_t>(c - 'a' + 10);
    else
      values[c] = -1;
  }
  return values;
}();

int hex_value(unsigned char c) { return kHexValues[c]; }

// Writes the `digits` low hex digits of `value` from `at`, most significant
// first; returns the end of what it wrote.
unsigned char* put_hex(unsigned char* at, std::uint64_t value, std::size_t digits) {
  for (std::size_t k = digits; k-- > 0;)
    *at++ = static_cast<unsigned char>(kHexDigits[(value >> (4 * k)) & 0xF]);
  return at;
}

std::uint64_t read_hex(const unsigned char* chars, std::size_t digits) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < digits; ++k)
    value = value << 4 | static_cast<unsigned>(hex_value(chars[k]));
  return value;
}

}  // namespace

std::uint16_t length_field(std::size_t lenid) {
  const std::size_t nibbles = (lenid & 0xF) + (lenid >> 4 & 0xF) + (lenid >> 8 & 0xF);
  const std::size_t lchksum = (16 - nibbles % 16) % 16;
  return static_cast<std::uint16_t>(lchksum << 12 | lenid);
}

std::uint16_t frame_checksum(const unsigned char* chars, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += chars[k];
  return static_cast<std::uint16_t>(0x10000U - (sum & 0xFFFFU));
}

void encode(const Header& header, const unsigned char* info, std::size_t n,
            std::vector<unsigned char>& out) {
  // Sized once and written in place: a command is encoded for every exchange.
  out.resize(kOverheadChars + 2 * n);
  unsigned char* at = out.data();
  *at++ = kSoi;
  for (std::uint8_t byte : {header.ver, header.adr, header.cid1, header.cid2})
    at = put_hex(at, byte, 2);
  at = put_hex(at, length_field(2 * n), 4);
  for (std::size_t k = 0; k < n; ++k) at = put_hex(at, info[k], 2);
  out.back() = kEoi;  // CHKSUM before it is written by seal()
  seal(out);
}

void seal(std::vector<unsigned char>& frame) {
  const std::size_t checksum_at = frame.size() - 1 - kChecksumChars;
  const std::uint16_t checksum = frame_checksum(frame.data() + kPosVer, checksum_at - kPosVer);
  for (std::size_t k = 0; k < kChecksumChars; ++k)
    frame[checksum_at + k] =
        static_cast<unsigned char>(kHexDigits[checksum >> (4 * (kChecksumChars - 1 - k)) & 0xF]);
}

const char* describe(Error error) {
  switch (error) {
    case Error::kNone:
      return "ok";
    case Error::kNotHex:
      return "not a hex digit";
    case Error::kBadLengthChecksum:
      return "length checksum wrong";
    case Error::kOddLength:
      return "odd length";
    case Error::kTooLong:
      return "longer than its length";
    case Error::kLengthMismatch:
      return "shorter than its length";
    case Error::kBadChecksum:
      return "frame checksum wrong";
    case Error::kBrokenOff:
      return "broken off";
  }
  return "unknown";
}

std::size_t Decoder::info_size() const { return decoded_size_ > kInfo ? decoded_size_ - kInfo : 0; }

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
  sum_ = 0;
  high_nibble_ = -1;
  raw_[0] = kSoi;
  raw_size_ = 1;
  decoded_size_ = 0;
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

Decoder::Event Decoder::push(unsigned char byte) { return step(byte); }

Decoder::Event Decoder::push(const unsigned char*& next, const unsigned char* end) {
  while (next != end) {
    if (state_ == State::kBody && !restart_ && body_ >= kHeaderChars) take_info(next, end);
    if (next == end) break;
    const Event event = step(*next++);
    if (event != Event::kNone) return event;
  }
  return Event::kNone;
}

// The INFO characters of a frame whose LENGTH is in, as step() takes them,
// with the counts in locals: the bulk of every answer. Stops at the first
// character that is not a hex digit (a mark or noise) and at the checksum,
// which step() takes.
void Decoder::take_info(const unsigned char*& next, const unsigned char* end) {
  const std::size_t info_end = expected_ - kChecksumChars;
  if (body_ >= info_end) return;
  const unsigned char* p = next;
  const unsigned char* const stop =
      p + std::min(static_cast<std::size_t>(end - p), info_end - body_);
  int high = high_nibble_;
  std::uint32_t sum = sum_;
  // The byte the next digit belongs to, whether or not its pair is begun.
  unsigned char* out = decoded_.data() + body_ / 2;
  // A pair begun in an earlier read is finished first; then whole pairs,
  // two look-ups and one store each.
  if (high >= 0 && p != stop) {
    const int digit = hex_value(*p);
    if (digit < 0) return;
    *out++ = static_cast<unsigned char>(high << 4 | digit);
    sum += *p;
    high = -1;
    ++p;
  }
  if (high < 0) {
    for (; stop - p >= 2; p += 2) {
      const int first = hex_value(p[0]);
      const int second = hex_value(p[1]);
      if ((first | second) < 0) break;
      *out++ = static_cast<unsigned char>(first << 4 | second);
      sum += p[0] + p[1];
    }
    if (p != stop && hex_value(*p) >= 0) {  // half a pair
      sum += *p;
      high = hex_value(*p++);
    }
  }
  const auto taken = static_cast<std::size_t>(p - next);
  if (taken == 0) return;
  std::copy(next, p, raw_.begin() + static_cast<std::ptrdiff_t>(raw_size_));
  raw_size_ += taken;
  body_ += taken;
  sum_ = sum;
  high_nibble_ = high;
  decoded_size_ = body_ / 2;  // the header's 6 bytes and every whole INFO pair
  next = p;
}

// Inlined into both forms of push(), so the bulk form costs no call per byte.
inline Decoder::Event Decoder::step(unsigned char byte) {
  if (restart_) settle();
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
  // CHKSUM covers VER to the end of INFO, not itself.
  if (expected_ == 0 || body_ <= expected_ - kChecksumChars) sum_ += byte;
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
  if (body_ < kHeaderChars || body_ != expected_) return fail(Error::kLengthMismatch);
  const std::size_t checksum_at = raw_size_ - 1 - kChecksumChars;
  const auto received = static_cast<std::uint16_t>(read_hex(raw_.data() + checksum_at, 4));
  // The sum was taken as the characters came: frame_checksum() of them.
  if (kVerifyChecksum && static_cast<std::uint16_t>(0x10000U - (sum_ & 0xFFFFU)) != received)
    return fail(Error::kBadChecksum);
  state_ = State::kHunt;
  error_ = Error::kNone;
  return Event::kFrame;
}

bool Decoder::abandon() {
  settle();
  if (state_ == State::kHunt) return false;
  fail(Error::kBrokenOff);
  return true;
}

}  // namespace ryv::frame
