// Telnet for RFC 2217: IAC doubled and undone, commands kept from the
// line's data in any split, options answered once, and the client's
// opening.
#include "line/telnet_codec.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace telnet = ryv::telnet;
using Bytes = std::vector<unsigned char>;

// The three 0xFF among the six bytes make nine on the wire. One stands alone and two are adjacent,
// so a run of four must come back as two.
TEST(Telnet, EscapingDoublesIacAndDecodingUndoesItInAnySplit) {
  const Bytes line = {0x7E, 0xFF, 0x32, 0xFF, 0xFF, 0x0D};
  Bytes wire;
  telnet::escape(line.data(), line.size(), wire);
  EXPECT_EQ(wire, (Bytes{0x7E, 0xFF, 0xFF, 0x32, 0xFF, 0xFF, 0xFF, 0xFF, 0x0D}));
  // The cut runs from 0 to the full length, so either piece may be empty. At cut 2 the first piece
  // ends between the two halves of a doubled IAC, which works only if the decoder keeps its state
  // from one push to the next.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    telnet::TelnetDecoder decoder;
    Bytes data;
    decoder.push(wire.data(), cut, data);
    decoder.push(wire.data() + cut, wire.size() - cut, data);
    EXPECT_EQ(data, line) << cut;
    EXPECT_TRUE(decoder.take_replies().empty());
  }
}

TEST(Telnet, CommandsNeverReachTheDataAndAreAnsweredOnce) {
  const struct {
    const char* what;
    Bytes wire;
    Bytes data;
    Bytes replies;
  } rows[] = {
      {"a NOP", {'a', 0xFF, 0xF1, 'b'}, {'a', 'b'}, {}},
      {"an option refused", {0xFF, 0xFB, 0x01, 'x'}, {'x'}, {0xFF, 0xFE, 0x01}},
      {"asked to do an option", {0xFF, 0xFD, 0x18}, {}, {0xFF, 0xFC, 0x18}},
      {"asked twice", {0xFF, 0xFD, 0x18, 0xFF, 0xFD, 0x18}, {}, {0xFF, 0xFC, 0x18}},
      {"offered, withdrawn and offered again: each change answered once",
       {0xFF, 0xFB, 0x18, 0xFF, 0xFB, 0x18, 0xFF, 0xFC, 0x18, 0xFF, 0xFC, 0x18, 0xFF, 0xFB, 0x18},
       {},
       {0xFF, 0xFE, 0x18, 0xFF, 0xFE, 0x18}},
      {"the agreement to what the client asked", {0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x03}, {}, {}},
      {"a subnegotiation, IAC inside",
       {'1', 0xFF, 0xFA, 44, 105, 0xFF, 0xFF, 0xFF, 0xF0, '2'},
       {'1', '2'},
       {}},
  };
  for (const auto& row : rows) {
    telnet::TelnetDecoder decoder;
    Bytes data;
    decoder.push(row.wire.data(), row.wire.size(), data);
    EXPECT_EQ(data, row.data) << row.what;
    EXPECT_EQ(decoder.take_replies(), row.replies) << row.what;
  }
}

TEST(Telnet, TheOpeningSetsThePortAndTheServersAnswerIsRead) {
  const Bytes opening = telnet::opening(19200, PARITY_EVEN);
  // 19200 is 0x4B00, sent as four bytes with the highest first: 0x4B * 256 = 19200.
  const Bytes baud = {0xFF, 0xFA, 44, 1, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0};
  const Bytes parity = {0xFF, 0xFA, 44, 3, 3, 0xFF, 0xF0};
  const Bytes will_com = {0xFF, 0xFB, 44};
  const auto holds = [&opening](const Bytes& part) {
    return std::search(opening.begin(), opening.end(), part.begin(), part.end()) != opening.end();
  };
  EXPECT_TRUE(holds(will_com));
  EXPECT_TRUE(holds(baud));
  EXPECT_TRUE(holds(parity));
  // 255 in the rate is escaped like data.
  const Bytes odd_rate = telnet::opening(0xFF, PARITY_NONE);
  // Left single, the rate's last 0xFF would pair with the IAC of the closing IAC SE, and the
  // subnegotiation would not end there.
  const Bytes escaped = {0xFF, 0xFA, 44, 1, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xF0};
  EXPECT_NE(std::search(odd_rate.begin(), odd_rate.end(), escaped.begin(), escaped.end()),
            odd_rate.end());

  telnet::TelnetDecoder decoder;
  Bytes data;
  // Command 101 is the server's answer to command 1, the baud rate.
  const Bytes answer = {0xFF, 0xFA, 44, 101, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0};
  decoder.push(answer.data(), answer.size(), data);
  EXPECT_EQ(decoder.reported_baud(), 19200U);
  EXPECT_TRUE(data.empty());
}

// A 0xFF in the rate comes doubled inside the subnegotiation: the value is
// read once the doubling is undone, in any split of the answer.
TEST(Telnet, TheServersRateIsReadWithItsDoubledIacUndone) {
  const struct {
    std::uint32_t rate;
    Bytes value;  // as on the wire
  } rows[] = {
      {255, {0x00, 0x00, 0x00, 0xFF, 0xFF}},
      {65535, {0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0001C2FF, {0x00, 0x01, 0xC2, 0xFF, 0xFF}},
      {0xFF00E100, {0xFF, 0xFF, 0x00, 0xE1, 0x00}},
  };
  for (const auto& row : rows) {
    Bytes answer = {0xFF, 0xFA, 44, 101};
    answer.insert(answer.end(), row.value.begin(), row.value.end());
    answer.insert(answer.end(), {0xFF, 0xF0, 'd'});
    for (std::size_t cut = 0; cut <= answer.size(); ++cut) {
      telnet::TelnetDecoder decoder;
      Bytes data;
      decoder.push(answer.data(), cut, data);
      decoder.push(answer.data() + cut, answer.size() - cut, data);
      EXPECT_EQ(decoder.reported_baud(), row.rate) << row.rate << " cut at " << cut;
      EXPECT_EQ(data, Bytes{'d'}) << row.rate << " cut at " << cut;
    }
  }
}

// What counts toward the bound on negotiation: a real server's answers to
// the opening a few bytes, its port reports never, however many; commands
// without data and a subnegotiation without end all, as they come.
TEST(Telnet, OnlyNegotiationWithoutEndCountsTowardItsBound) {
  const Bytes opening_answers = {0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x03, 0xFF, 0xFB,
                                 0x03, 0xFF, 0xFD, 44,   0xFF, 0xFA, 44,   101,  0x00, 0x00, 0x25,
                                 0x80, 0xFF, 0xF0, 0xFF, 0xFA, 44,   102,  8,    0xFF, 0xF0};
  const Bytes modem_report = {0xFF, 0xFA, 44, 107, 0x30, 0xFF, 0xF0, 'd'};
  const struct {
    const char* what;
    Bytes wire;
    std::size_t repeat;
    std::size_t counted;
  } rows[] = {
      {"the opening's answers", opening_answers, 1, 15},
      {"ten thousand port reports", modem_report, 10000, 0},
      {"NOPs", {0xFF, 0xF1}, 1000, 2000},
      {"an option toggled", {0xFF, 0xFB, 0x18, 0xFF, 0xFC, 0x18}, 100, 600},
      {"a subnegotiation of another option", {0xFF, 0xFA, 0x18, 0x01, 0xFF, 0xF0}, 10, 60},
  };
  for (const auto& row : rows) {
    telnet::TelnetDecoder decoder;
    Bytes data;
    for (std::size_t k = 0; k < row.repeat; ++k)
      decoder.push(row.wire.data(), row.wire.size(), data);
    EXPECT_EQ(decoder.negotiation_bytes(), row.counted) << row.what;
  }
  // One that never ends counts each byte past the longest the option sends.
  telnet::TelnetDecoder endless;
  Bytes data;
  const Bytes start = {0xFF, 0xFA, 44};
  endless.push(start.data(), start.size(), data);
  const Bytes filler(1000, 'x');
  endless.push(filler.data(), filler.size(), data);
  EXPECT_GT(endless.negotiation_bytes(), 900U);
  EXPECT_TRUE(data.empty());
}

// The simulator's side: the client's settings are taken as asked and
// answered with their values; its options are agreed to.
TEST(Telnet, AsAServerTheSettingsAreAnsweredWithTheirValues) {
  telnet::TelnetDecoder server(telnet::TelnetDecoder::Role::kServer);
  const Bytes opening = telnet::opening(19200, PARITY_NONE);
  Bytes data;
  server.push(opening.data(), opening.size(), data);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(server.requested_baud(), 19200U);
  // The client's own decoder reads the answers, and owes none back.
  telnet::TelnetDecoder client;
  // Taken once and kept, since the replies are both fed to the client and searched below.
  const Bytes replies = server.take_replies();
  client.push(replies.data(), replies.size(), data);
  EXPECT_TRUE(data.empty());
  EXPECT_EQ(client.reported_baud(), 19200U);
  // If the client answered these agreements, the two ends could go on answering each other.
  EXPECT_TRUE(client.take_replies().empty());
  const Bytes agree_binary = {0xFF, 0xFD, 0x00};
  EXPECT_NE(std::search(replies.begin(), replies.end(), agree_binary.begin(), agree_binary.end()),
            replies.end());
}

}  // namespace
