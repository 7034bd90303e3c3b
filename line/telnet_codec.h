// Telnet as a serial device server speaks it for RFC 2217 (the COM port
// control option): the data of the line with IAC (0xFF) doubled, commands
// and option negotiation between them, and the COM port option's
// subnegotiations that set the serial port.
//
// No I/O here: TelnetLine (telnet_line.h) carries these bytes on TCP.
//
// Threads: a TelnetDecoder belongs to one connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "line/line.h"

namespace ryv::telnet {

constexpr unsigned char kIac = 0xFF;
constexpr unsigned char kDont = 0xFE;
constexpr unsigned char kDo = 0xFD;
constexpr unsigned char kWont = 0xFC;
constexpr unsigned char kWill = 0xFB;
constexpr unsigned char kSb = 0xFA;
constexpr unsigned char kSe = 0xF0;
constexpr unsigned char kBinary = 0;
constexpr unsigned char kSuppressGoAhead = 3;
constexpr unsigned char kComPortOption = 44;
// Far more than a server's opening and any number of state changes a real
// one makes; see TelnetDecoder.
constexpr std::size_t kMaxNegotiationBytes = 4096;

// The COM port option's client commands (the server answers each + 100).
constexpr unsigned char kSetBaudRate = 1;
constexpr unsigned char kSetDataSize = 2;
constexpr unsigned char kSetParity = 3;
constexpr unsigned char kSetStopSize = 4;
constexpr unsigned char kParityNone = 1, kParityOdd = 2, kParityEven = 3;

// Appends `data` to `out` with every IAC doubled.
void escape(const unsigned char* data, std::size_t n, std::vector<unsigned char>& out);

// What a client says when the connection is made: binary both ways (the
// line's bytes pass unchanged, a CR not followed by a NUL), the COM port
// option, and the port's speed, 8 data bits, `parity`, 1 stop bit.
std::vector<unsigned char> opening(int baud, EnumParity parity);

// Separates the line's data from Telnet's commands in what the other end
// sends, in any split. The answers owed (refusing every option but binary,
// suppress-go-ahead and the COM port option) wait in take_replies(); a
// request is answered only when it changes the option's state, so a server
// that repeats or toggles an option cannot make a negotiation loop of it.
// As a server (the simulator's side), it also answers the COM port
// option's settings, each with the value it was asked for.
//
// What is neither data nor the COM port option's own short subnegotiations
// (the server's reports of its port) is counted as negotiation: a server
// that sends kMaxNegotiationBytes of it on one connection negotiates
// without end, and the line drops it.
class TelnetDecoder {
 public:
  enum class Role : std::uint8_t { kClient, kServer };
  explicit TelnetDecoder(Role role = Role::kClient);
  // Appends the line's bytes among `n` received bytes to `data`.
  void push(const unsigned char* bytes, std::size_t n, std::vector<unsigned char>& data);
  // Replies owed to the server since the last take_replies().
  std::vector<unsigned char> take_replies();
  // Bytes of negotiation received since the connection began (see above).
  std::size_t negotiation_bytes() const { return negotiation_bytes_; }
  // The last baud rate the server reported for the port, 0 before any.
  std::uint32_t reported_baud() const { return reported_baud_; }
  // As a server: the baud rate the client last asked for, 0 before any.
  std::uint32_t requested_baud() const { return requested_baud_; }
  // Forgets the connection, as for a new one (a client's, opened with
  // opening()).
  void reset();

 private:
  enum class State : std::uint8_t { kData, kAfterIac, kOption, kSub, kSubAfterIac };
  // What the far end last said of an option, for its side (WILL/WONT) and
  // for ours (DO/DONT).
  enum class Said : std::uint8_t { kNothing, kYes, kNo };
  void negotiate(unsigned char verb, unsigned char option);
  void subnegotiation();

  State state_ = State::kData;
  unsigned char verb_ = 0;
  std::vector<unsigned char> sub_;  // bounded: a longer one is cut
  std::size_t sub_bytes_ = 0;       // of the subnegotiation under way, uncut
  std::vector<unsigned char> replies_;
  std::array<Said, 256> its_side_{};
  std::array<Said, 256> our_side_{};
  std::size_t negotiation_bytes_ = 0;
  Role role_;
  std::uint32_t reported_baud_ = 0;
  std::uint32_t requested_baud_ = 0;
};

}  // namespace ryv::telnet
