// The frame codec against hand-checked frames, broken frames and cut streams.
#include "line/frame_codec.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace frame = ryv::frame;
using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every outcome of pushing `stream`: "frame" or the failure's description.
std::vector<std::string> decode_all(frame::Decoder& decoder, const Bytes& stream) {
  std::vector<std::string> outcomes;
  for (unsigned char byte : stream) {
    switch (decoder.push(byte)) {
      case frame::Decoder::Event::kNone:
        break;
      case frame::Decoder::Event::kFrame:
        outcomes.emplace_back("frame");
        break;
      case frame::Decoder::Event::kError:
        outcomes.emplace_back(frame::describe(decoder.error()));
        break;
    }
  }
  return outcomes;
}

TEST(FrameCodec, LengthFieldKeepsFourBitsOfItsChecksum) {
  const struct {
    std::size_t lenid;
    std::uint16_t length;
  } rows[] = {{0, 0x0000},   {2, 0xE002},   {18, 0xD012},  {52, 0x9034},  {56, 0x5038},
              {60, 0x103C},  {104, 0x2068}, {118, 0x3076}, {150, 0x1096}, {186, 0xB0BA},
              {188, 0x90BC}, {190, 0x70BE}, {192, 0x40C0}, {194, 0x20C2}, {196, 0x00C4},
              {198, 0xE0C6}, {200, 0xC0C8}, {202, 0xA0CA}};
  for (const auto& row : rows) EXPECT_EQ(frame::length_field(row.lenid), row.length) << row.lenid;
}

// From 0x100 characters on, LENID's third nibble counts in LCHKSUM too. The
// frames are written out from the rule, not by the codec: encoder and
// decoder share length_field(), so a round trip cannot see it wrong.
TEST(FrameCodec, LengthChecksumOfLongFramesCountsAllThreeNibbles) {
  const struct {
    std::size_t lenid;
    const char* length;    // LCHKSUM and LENID
    const char* checksum;  // of VER to the end of INFO, INFO all "0"
  } rows[] = {
      {0x0FE, "30FE", "CDDC"}, {0x100, "F100", "CD93"}, {0x102, "D102", "CD33"},
      {0x1FE, "21FE", "9DDC"}, {0x200, "E200", "9D93"}, {0x3E8, "73E8", "4203"},
      {0x800, "8800", "7D9A"}, {0xFFE, "4FFE", "FDC5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.length);
    const std::string wire =
        std::string("~20012A00") + row.length + std::string(row.lenid, '0') + row.checksum + "\r";
    const Bytes info(row.lenid / 2, 0x00);
    Bytes out;
    frame::encode({.ver = 0x20, .adr = 0x01, .cid1 = 0x2A, .cid2 = 0x00}, info.data(), info.size(),
                  out);
    EXPECT_EQ(text_of(out).substr(frame::kPosLength, 4), row.length);
    EXPECT_TRUE(text_of(out) == wire) << "the frame around its LENGTH";
    frame::Decoder decoder;
    ASSERT_EQ(decode_all(decoder, bytes_of(wire)), std::vector<std::string>{"frame"});
    EXPECT_EQ(decoder.decoded()[frame::kLenid], row.lenid & 0xFF);
    EXPECT_EQ(decoder.decoded()[frame::kLenid + 1], row.lenid >> 8);
    EXPECT_EQ(Bytes(decoder.decoded() + frame::kInfo, decoder.decoded() + decoder.decoded_size()),
              info);
  }
}

TEST(FrameCodec, ChecksumIsMinusTheCharacterSum) {
  const Bytes reference = bytes_of("1203400456ABCDFE");
  EXPECT_EQ(frame::frame_checksum(reference.data(), reference.size()), 0xFC72);
  EXPECT_EQ(frame::frame_checksum(nullptr, 0), 0x0000);  // never 0x10000
}

TEST(FrameCodec, EncodesTheWorkedCommandFrames) {
  const struct {
    std::uint8_t ver, cid2;
    Bytes info;
    const char* wire;
  } rows[] = {
      {0x21, 0x41, {}, "~21012A410000FDA4\r"},    {0x21, 0x43, {}, "~21012A430000FDA2\r"},
      {0x21, 0x44, {}, "~21012A440000FDA1\r"},    {0x21, 0xE1, {3}, "~21012AE1E00203FD19\r"},
      {0x21, 0xE2, {3}, "~21012AE2E00203FD18\r"}, {0x20, 0x41, {}, "~20012A410000FDA5\r"},
  };
  for (const auto& row : rows) {
    Bytes out;
    frame::encode({.ver = row.ver, .adr = 0x01, .cid1 = 0x2A, .cid2 = row.cid2}, row.info.data(),
                  row.info.size(), out);
    EXPECT_EQ(text_of(out), row.wire);
  }
}

TEST(FrameCodec, DecodesPublicFramesIntoTheDeviceLayout) {
  const struct {
    const char* wire;
    Bytes decoded;  // VER ADR CID1 RTN LENID(lsb, msb) INFO...
  } rows[] = {
      {"~21012AE1E00203FD19\r", {0x21, 0x01, 0x2A, 0xE1, 0x02, 0x00, 0x03}},
      {"~11012A410000FDA5\r", {0x11, 0x01, 0x2A, 0x41, 0x00, 0x00}},
      {"~17012AC0E00200FD1A\r", {0x17, 0x01, 0x2A, 0xC0, 0x02, 0x00, 0x00}},
      {"~210160420000FDB0\r", {0x21, 0x01, 0x60, 0x42, 0x00, 0x00}},
      {"~20014043E00200FD3B\r", {0x20, 0x01, 0x40, 0x43, 0x02, 0x00, 0x00}},
      {"~21012A040000FDA5\r", {0x21, 0x01, 0x2A, 0x04, 0x00, 0x00}},
      {"~21012A020000FDA7\r", {0x21, 0x01, 0x2A, 0x02, 0x00, 0x00}},
      {"~21012A000000FDA9\r", {0x21, 0x01, 0x2A, 0x00, 0x00, 0x00}},
  };
  for (const auto& row : rows) {
    frame::Decoder decoder;
    ASSERT_EQ(decode_all(decoder, bytes_of(row.wire)), std::vector<std::string>{"frame"})
        << row.wire;
    EXPECT_EQ(Bytes(decoder.decoded(), decoder.decoded() + decoder.decoded_size()), row.decoded)
        << row.wire;
    EXPECT_EQ(text_of(Bytes(decoder.raw(), decoder.raw() + decoder.raw_size())), row.wire);
  }
}

TEST(FrameCodec, LongAnswerRoundTripsWithLengthLeastSignificantByteFirst) {
  Bytes info(101);  // data flag + 100 payload bytes: LENID 202
  for (std::size_t k = 0; k < info.size(); ++k) info[k] = static_cast<unsigned char>(k * 7 + 1);
  Bytes wire;
  frame::encode({.ver = 0x20, .adr = 0x07, .cid1 = 0x2A, .cid2 = 0x00}, info.data(), info.size(),
                wire);
  ASSERT_EQ(wire.size(), 220U);
  EXPECT_EQ(text_of(Bytes(wire.begin() + 9, wire.begin() + 13)), "A0CA");
  frame::Decoder decoder;
  ASSERT_EQ(decode_all(decoder, wire), std::vector<std::string>{"frame"});
  const unsigned char* d = decoder.decoded();
  EXPECT_EQ(d[4], 202);
  EXPECT_EQ(d[5], 0);
  EXPECT_EQ(Bytes(d + 6, d + 6 + decoder.info_size()), info);
}

TEST(FrameCodec, AcceptsLowerCaseHexWithTheChecksumOverTheCharactersReceived) {
  const Bytes info{0xAB, 0xCD, 0xEF};
  Bytes wire;
  frame::encode({.ver = 0x2A, .adr = 0xFE, .cid1 = 0x2A, .cid2 = 0x00}, info.data(), info.size(),
                wire);
  for (std::size_t k = 1; k + 5 < wire.size(); ++k)
    wire[k] = static_cast<unsigned char>(std::tolower(wire[k]));
  frame::seal(wire);  // the checksum of the lower-case characters
  for (std::size_t k = wire.size() - 5; k + 1 < wire.size(); ++k)
    wire[k] = static_cast<unsigned char>(std::tolower(wire[k]));
  frame::Decoder decoder;
  ASSERT_EQ(decode_all(decoder, wire), std::vector<std::string>{"frame"});
  EXPECT_EQ(decoder.decoded()[frame::kAdr], 0xFE);
  EXPECT_EQ(Bytes(decoder.decoded() + 6, decoder.decoded() + 9), info);
}

// A good answer to break: 4 INFO bytes, LENID 8.
Bytes good_answer() {
  const Bytes info{0x00, 0x12, 0x34, 0x56};
  Bytes wire;
  frame::encode({.ver = 0x20, .adr = 0x01, .cid1 = 0x2A, .cid2 = 0x00}, info.data(), info.size(),
                wire);
  return wire;
}

TEST(FrameCodec, EachBrokenFrameFailsForItsOwnReasonAndTheNextFrameDecodes) {
  using Mutate = std::function<void(Bytes&)>;
  const auto set_length = [](Bytes& w, std::size_t lenid) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::uint16_t length = frame::length_field(lenid);
    for (std::size_t k = 0; k < 4; ++k)
      w[frame::kPosLength + k] = static_cast<unsigned char>(kHex[length >> (12 - 4 * k) & 0xF]);
  };
  const struct {
    const char* name;
    Mutate mutate;
    frame::Error error;
  } rows[] = {
      {"letter past F", [](Bytes& w) { w[frame::kPosInfo + 1] = 'G'; }, frame::Error::kNotHex},
      {"end mark inside the header",
       [](Bytes& w) {
         w[5] = frame::kEoi;
         w.resize(6);
       },
       frame::Error::kLengthMismatch},
      {"length checksum off",
       [](Bytes& w) {
         w[frame::kPosLength] = '1';
         frame::seal(w);
       },
       frame::Error::kBadLengthChecksum},
      {"odd length",
       [&](Bytes& w) {
         set_length(w, 7);
         w.erase(w.begin() + frame::kPosInfo);
         frame::seal(w);
       },
       frame::Error::kOddLength},
      {"more INFO than the length says",
       [](Bytes& w) {
         w.insert(w.begin() + frame::kPosInfo, {'7', '8'});
         frame::seal(w);
       },
       frame::Error::kTooLong},
      {"less INFO than the length says",
       [](Bytes& w) {
         w.erase(w.begin() + frame::kPosInfo, w.begin() + frame::kPosInfo + 2);
         frame::seal(w);
       },
       frame::Error::kLengthMismatch},
      {"length two more than sent",
       [&](Bytes& w) {
         set_length(w, 10);
         frame::seal(w);
       },
       frame::Error::kLengthMismatch},
      {"checksum off by one",
       [](Bytes& w) { w[w.size() - 2] = w[w.size() - 2] == '0' ? '1' : '0'; },
       frame::Error::kBadChecksum},
      {"INFO changed under its checksum", [](Bytes& w) { w[frame::kPosInfo + 2] = '9'; },
       frame::Error::kBadChecksum},
      {"no end mark before the next frame", [](Bytes& w) { w.resize(10); },
       frame::Error::kBrokenOff},
  };
  for (const auto& row : rows) {
    Bytes stream = good_answer();
    row.mutate(stream);
    const Bytes next = good_answer();
    stream.insert(stream.end(), next.begin(), next.end());
    frame::Decoder decoder;
    EXPECT_EQ(decode_all(decoder, stream),
              (std::vector<std::string>{frame::describe(row.error), "frame"}))
        << row.name;
  }
}

TEST(FrameCodec, SkipsNoiseBeforeTheStartMark) {
  Bytes stream = bytes_of("\r\r0D41\x01\xFF ");
  const std::size_t noise = stream.size();
  const Bytes wire = good_answer();
  stream.insert(stream.end(), wire.begin(), wire.end());
  frame::Decoder decoder;
  EXPECT_EQ(decode_all(decoder, stream), std::vector<std::string>{"frame"});
  EXPECT_EQ(decoder.noise(), noise);
}

TEST(FrameCodec, NeverBuffersMoreThanTheLengthAnnounces) {
  // LENGTH announces no INFO; a flood of hex digits follows.
  Bytes stream = bytes_of("~20012A000000");
  stream.insert(stream.end(), 2 * frame::kMaxFrameChars, '0');
  frame::Decoder decoder;
  EXPECT_EQ(decode_all(decoder, stream), std::vector<std::string>{"longer than its length"});
  EXPECT_EQ(decoder.raw_size(), 1 + frame::kHeaderChars + frame::kChecksumChars);
}

TEST(FrameCodec, AStreamCutAnywhereGivesNothingEarlyAndResynchronises) {
  Bytes info(93);  // the largest answer of the UPS's 0x44 family but one
  for (std::size_t k = 0; k < info.size(); ++k) info[k] = static_cast<unsigned char>(255 - k);
  Bytes wire;
  frame::encode({.ver = 0x20, .adr = 0x01, .cid1 = 0x2A, .cid2 = 0x00}, info.data(), info.size(),
                wire);
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    frame::Decoder decoder;
    // The first part alone completes nothing and refuses nothing.
    ASSERT_TRUE(
        decode_all(decoder, Bytes(wire.begin(), wire.begin() + static_cast<long>(cut))).empty())
        << cut;
    // The rest after it completes the one frame ...
    frame::Decoder whole;
    decode_all(whole, Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
    EXPECT_EQ(decode_all(whole, Bytes(wire.begin() + static_cast<long>(cut), wire.end())),
              std::vector<std::string>{"frame"})
        << cut;
    EXPECT_EQ(Bytes(whole.decoded() + 6, whole.decoded() + 6 + whole.info_size()), info);
    // ... and a line falling silent at the cut breaks the frame off, after
    // which the next whole frame decodes.
    EXPECT_EQ(decoder.abandon(), cut > 0) << cut;
    if (cut > 0) {
      EXPECT_EQ(decoder.error(), frame::Error::kBrokenOff);
    }
    EXPECT_EQ(decode_all(decoder, wire), std::vector<std::string>{"frame"}) << cut;
  }
}

// What the decoder shows at one event, and where in the stream it came.
struct Seen {
  std::size_t at;  // stream bytes taken up to and including the event's
  frame::Decoder::Event event;
  frame::Error error;
  Bytes decoded, raw;
  std::size_t noise;
  bool operator==(const Seen&) const = default;
};

Seen seen(const frame::Decoder& d, std::size_t at, frame::Decoder::Event event) {
  return {at,
          event,
          d.error(),
          Bytes(d.decoded(), d.decoded() + d.decoded_size()),
          Bytes(d.raw(), d.raw() + d.raw_size()),
          d.noise()};
}

TEST(FrameCodec, ReadsPushedWholeGiveTheEventsOfBytePushedOneByOne) {
  const auto append = [](Bytes& to, const Bytes& more) {
    to.insert(to.end(), more.begin(), more.end());
  };
  Bytes long_info(101);
  for (std::size_t k = 0; k < long_info.size(); ++k)
    long_info[k] = static_cast<unsigned char>(k * 7);
  Bytes long_answer;
  frame::encode({.ver = 0x20, .adr = 0x01, .cid1 = 0x2A, .cid2 = 0x00}, long_info.data(),
                long_info.size(), long_answer);
  Bytes lower = long_answer;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<unsigned char>(std::tolower(c)); });

  Bytes stream = bytes_of("\r0A\x01 ");
  append(stream, good_answer());
  append(stream, long_answer);
  Bytes not_hex = long_answer;
  not_hex[frame::kPosInfo + 41] = 'G';
  append(stream, not_hex);
  append(stream, Bytes(long_answer.begin(), long_answer.begin() + 60));  // broken off by the next
  append(stream, lower);  // lower-case digits, checksum wrong for them
  Bytes short_info = long_answer;
  short_info.erase(short_info.begin() + 40, short_info.begin() + 42);
  short_info.back() = frame::kEoi;
  append(stream, short_info);
  Bytes longer = long_answer;
  longer.insert(longer.begin() + frame::kPosInfo + 10, {'1', '2'});
  frame::seal(longer);
  append(stream, longer);
  append(stream, bytes_of("~20012A000000"));  // no INFO announced, a flood of digits follows
  append(stream, Bytes(40, '0'));
  append(stream, long_answer);

  std::vector<Seen> by_byte;
  frame::Decoder one;
  for (std::size_t k = 0; k < stream.size(); ++k)
    if (const auto event = one.push(stream[k]); event != frame::Decoder::Event::kNone)
      by_byte.push_back(seen(one, k + 1, event));
  ASSERT_EQ(std::count_if(by_byte.begin(), by_byte.end(),
                          [](const Seen& s) { return s.event == frame::Decoder::Event::kFrame; }),
            3);
  ASSERT_EQ(by_byte.size(), 9U);

  for (const std::size_t read : {1, 2, 3, 7, 64, 512, 100000}) {
    std::vector<Seen> in_reads;
    frame::Decoder bulk;
    for (std::size_t from = 0; from < stream.size(); from += read) {
      const unsigned char* next = stream.data() + from;
      const unsigned char* const end = stream.data() + std::min(stream.size(), from + read);
      while (next != end)
        if (const auto event = bulk.push(next, end); event != frame::Decoder::Event::kNone)
          in_reads.push_back(seen(bulk, static_cast<std::size_t>(next - stream.data()), event));
    }
    EXPECT_TRUE(in_reads == by_byte) << "reads of " << read;
    EXPECT_EQ(bulk.in_frame(), one.in_frame()) << "reads of " << read;
  }
}

}  // namespace
