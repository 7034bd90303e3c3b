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
          sub_bytes_ = 0;
          state_ = State::kSub;
        } else {
          negotiation_bytes_ += 2;  // a command without an option (NOP, GA, ...)
          state_ = State::kData;
        }
        break;
      case State::kOption:
        negotiation_bytes_ += 3;
        negotiate(verb_, b);
        state_ = State::kData;
        break;
      case State::kSub:
        ++sub_bytes_;
        if (b == kIac)
          state_ = State::kSubAfterIac;
        else if (sub_.size() < kMaxSub)
          sub_.push_back(b);
        break;
      case State::kSubAfterIac:
        ++sub_bytes_;
        if (b == kSe) {
          // The port's reports are the COM port option's reason to be; a
          // long one has counted its bytes past kMaxSub as they came.
          if (sub_bytes_ > kMaxSub)
            negotiation_bytes_ += kMaxSub + 2;
          else if (sub_.empty() || sub_[0] != kComPortOption)
            negotiation_bytes_ += sub_bytes_ + 2;
          subnegotiation();
          state_ = State::kData;
        } else {
          if (b == kIac && sub_.size() < kMaxSub) sub_.push_back(kIac);
          state_ = State::kSub;
        }
        break;
    }
    // One that never ends counts as it goes.
    if (sub_bytes_ > kMaxSub && (state_ == State::kSub || state_ == State::kSubAfterIac))
      ++negotiation_bytes_;
  }
}

// A request is answered when it changes what the far end said of the
// option: answering a repeated one would start a negotiation loop with a
// server that answers our answer.
void TelnetDecoder::negotiate(unsigned char verb, unsigned char option) {
  const bool its = verb == kWill || verb == kWont;
  const Said said = verb == kWill || verb == kDo ? Said::kYes : Said::kNo;
  Said& before = (its ? its_side_ : our_side_)[option];
  if (before == said) return;
  before = said;
  if (verb == kWill) put_command(replies_, accepted(option) ? kDo : kDont, option);
  if (verb == kDo) put_command(replies_, accepted(option) ? kWill : kWont, option);
  // WONT and DONT need no answer: what we would say is said.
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
  sub_bytes_ = 0;
  replies_.clear();
  its_side_.fill(Said::kNothing);
  our_side_.fill(Said::kNothing);
  negotiation_bytes_ = 0;
  reported_baud_ = 0;
  requested_baud_ = 0;
  if (role_ == Role::kServer) return;
  // What opening() asked for: the server's agreement to it needs no answer.
  for (const unsigned char option : {kBinary, kSuppressGoAhead, kComPortOption})
    our_side_[option] = Said::kYes;  // its DO, to our WILL
  for (const unsigned char option : {kBinary, kSuppressGoAhead})
    its_side_[option] = Said::kYes;  // its WILL, to our DO
}

TelnetDecoder::TelnetDecoder(Role role) : role_(role) { reset(); }

}  // namespace ryv::telnet
