#include "line/telnet_codec.h"

#include <algorithm>
#include <utility>

namespace ryv::telnet {
namespace {

// Longer subnegotiations than any the COM port option sends are cut here.
constexpr std::size_t kMaxSub = 64;

bool accepted(unsigned char option) {
  return option == kBinary || option == kSuppressGoAhead || option == kComPortOption;
}

// Byte by byte: appending an initializer list trips a false warning of
// g++ 12 at -O3.
void put_command(std::vector<unsigned char>& out, unsigned char verb, unsigned char option) {
  out.push_back(kIac);
  out.push_back(verb);
  out.push_back(option);
}

void put_sub(std::vector<unsigned char>& out, unsigned char command,
             const std::vector<unsigned char>& value) {
  for (const unsigned char b : {kIac, kSb, kComPortOption, command}) out.push_back(b);
  escape(value.data(), value.size(), out);
  out.push_back(kIac);
  out.push_back(kSe);
}

}  // namespace

void escape(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out) {
  for (std::size_t k = 0; k < n; ++k) {
    out.push_back(data[k]);
    if (data[k] == kIac) out.push_back(kIac);
  }
}

std::vector<unsigned char> opening(int baud, EnumParity parity) {
  std::vector<unsigned char> out;
  for (const unsigned char option : {kBinary, kSuppressGoAhead}) {
    put_command(out, kWill, option);
    put_command(out, kDo, option);
  }
  put_command(out, kWill, kComPortOption);
  const auto rate = static_cast<std::uint32_t>(baud);
  put_sub(out, kSetBaudRate,
          {static_cast<unsigned char>(rate >> 24), static_cast<unsigned char>(rate >> 16),
           static_cast<unsigned char>(rate >> 8), static_cast<unsigned char>(rate)});
  put_sub(out, kSetDataSize, {8});
  put_sub(out, kSetParity,
          {parity == PARITY_ODD    ? kParityOdd
           : parity == PARITY_EVEN ? kParityEven
                                   : kParityNone});
  put_sub(out, kSetStopSize, {1});
  return out;
}

void TelnetDecoder::push(const unsigned char* bytes, std::size_t n,
                         std::vector<unsigned char>& data) {
  for (std::size_t k = 0; k < n; ++k) {
    const unsigned char b = bytes[k];
    switch (state_) {
      case State::kData:
        if (b == kIac)
          state_ = State::kAfterIac;
        else
          data.push_back(b);
        break;
      case State::kAfterIac:
        if (b == kIac) {
          data.push_back(kIac);  // a 0xFF of the line's own
          state_ = State::kData;
        } else if (b == kWill || b == kWont || b == kDo || b == kDont) {
          verb_ = b;
          state_ = State::kOption;
        } else if (b == kSb) {
          sub_.clear();
          state_ = State::kSub;
        } else {
          state_ = State::kData;  // a command without an option (NOP, GA, ...)
        }
        break;
      case State::kOption:
        negotiate(verb_, b);
        state_ = State::kData;
        break;
      case State::kSub:
        if (b == kIac)
          state_ = State::kSubAfterIac;
        else if (sub_.size() < kMaxSub)
          sub_.push_back(b);
        break;
      case State::kSubAfterIac:
        if (b == kSe) {
          subnegotiation();
          state_ = State::kData;
        } else {
          if (b == kIac && sub_.size() < kMaxSub) sub_.push_back(kIac);
          state_ = State::kSub;
        }
        break;
    }
  }
}

// Each request is answered once: a client that agrees again to what it
// agreed to would start a negotiation loop.
void TelnetDecoder::negotiate(unsigned char verb, unsigned char option) {
  const auto key = static_cast<unsigned char>(verb == kWill || verb == kWont ? 1 : 2);
  const unsigned char pair[2] = {key, option};
  for (std::size_t k = 0; k + 1 < answered_.size(); k += 2)
    if (answered_[k] == pair[0] && answered_[k + 1] == pair[1]) return;
  if (answered_.size() < 512) answered_.insert(answered_.end(), pair, pair + 2);
  if (verb == kWill) put_command(replies_, accepted(option) ? kDo : kDont, option);
  if (verb == kDo) put_command(replies_, accepted(option) ? kWill : kWont, option);
  // WONT and DONT need no answer once refused.
}

void TelnetDecoder::subnegotiation() {
  if (sub_.size() < 2 || sub_[0] != kComPortOption) return;
  const auto rate = [this] {
    return static_cast<std::uint32_t>(sub_[2]) << 24 | static_cast<std::uint32_t>(sub_[3]) << 16 |
           static_cast<std::uint32_t>(sub_[4]) << 8 | sub_[5];
  };
  // The server's answer to SET-BAUDRATE: the rate now set.
  if (sub_.size() == 6 && sub_[1] == kSetBaudRate + 100) reported_baud_ = rate();
  if (role_ != Role::kServer || sub_[1] < kSetBaudRate || sub_[1] > kSetStopSize) return;
  if (sub_[1] == kSetBaudRate && sub_.size() == 6 && rate() != 0) requested_baud_ = rate();
  // Taken as asked: the answer repeats the value.
  put_sub(replies_, static_cast<unsigned char>(sub_[1] + 100),
          std::vector<unsigned char>(sub_.begin() + 2, sub_.end()));
}

std::vector<unsigned char> TelnetDecoder::take_replies() { return std::exchange(replies_, {}); }

void TelnetDecoder::reset() {
  state_ = State::kData;
  sub_.clear();
  replies_.clear();
  answered_.clear();
  reported_baud_ = 0;
  requested_baud_ = 0;
  if (role_ == Role::kServer) return;
  // What opening() asked for: the server's agreement to it needs no answer.
  for (const unsigned char option : {kBinary, kSuppressGoAhead, kComPortOption}) {
    answered_.push_back(2);  // its DO, to our WILL
    answered_.push_back(option);
  }
  for (const unsigned char option : {kBinary, kSuppressGoAhead}) {
    answered_.push_back(1);  // its WILL, to our DO
    answered_.push_back(option);
  }
}

TelnetDecoder::TelnetDecoder(Role role) : role_(role) { reset(); }

}  // namespace ryv::telnet
