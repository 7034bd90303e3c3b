// The transport over an in-memory line: commands taken off the line, answers
// put on it and read as the host loop reads them, time set by hand; and over
// a pseudo-terminal, what the port still holds after an answer.
#include "host/pmbus_protocol.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "line/frame_codec.h"
#include "line/memory_line.h"
#include "testing/pseudo_terminal.h"
#include "testing/recording_services.h"

namespace {

namespace frame = ryv::frame;
using Bytes = std::vector<unsigned char>;
using Clock = PMBusProtocol::Clock;
using std::chrono::milliseconds;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

struct TracedFrame {
  char direction;
  std::string bytes;
  std::string result;
};

class LineServices : public ryv::testing::RecordingServices {
 public:
  void wire_frame(RyvSPDevice& /*dev*/, char direction, const unsigned char* bytes, std::size_t n,
                  const std::string& result) override {
    frames.push_back({direction, std::string(bytes, bytes + n), result});
  }
  void round_abandoned(RyvSPDevice& /*dev*/, const std::string& why) override {
    abandoned.push_back(why);
  }
  std::vector<TracedFrame> frames;
  std::vector<std::string> abandoned;
};

// A device of the tests: what it does with each answer is set beforehand.
class ScriptedDevice : public PMBusProtocol {
 public:
  enum class Reply { kAccept, kReject, kComplete, kIgnore };

  ScriptedDevice() {
    auto line = std::make_unique<ryv::line::MemoryLine>();
    memory_ = line.get();
    set_line(std::move(line));
  }
  int process_payload() override {
    const std::size_t lenid = rx_frame[4] | rx_frame[5] << 8;
    answers.emplace_back(rx_frame, rx_frame + frame::kInfo + lenid / 2);
    switch (reply) {
      case Reply::kAccept:
        write_pmbus_cmd(0x2A, 0x43);
        return 1;
      case Reply::kReject:
        return 0;
      case Reply::kComplete:
        Reset();
        return 0;
      case Reply::kIgnore:
        return 1;
    }
    return 1;
  }
  void process_error() override { ++errors; }

  // The unit's bytes arrive, and the device reads them as the host loop has it do.
  void feed(const Bytes& bytes) {
    memory_->put_input(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    on_readable();
  }
  // Every frame written to the line, in order.
  const std::vector<std::string>& sent() const { return memory_->writes(); }
  ryv::line::MemoryLine& memory() { return *memory_; }

  Reply reply = Reply::kAccept;
  std::vector<Bytes> answers;
  int errors = 0;

 private:
  ryv::line::MemoryLine* memory_;
};

Bytes answer(std::uint8_t adr, std::uint8_t cid1, std::uint8_t rtn, const Bytes& info) {
  Bytes wire;
  frame::encode({.ver = 0x20, .adr = adr, .cid1 = cid1, .cid2 = rtn}, info.data(), info.size(),
                wire);
  return wire;
}

Bytes info_of(std::size_t n) {
  Bytes info(n);
  for (std::size_t k = 0; k < n; ++k) info[k] = static_cast<unsigned char>(k * 5 + 2);
  return info;
}

// A character at 9600 bit/s, 8N1: 10 bits.
constexpr auto kCharTime = std::chrono::nanoseconds(1000000000L * 10 / 9600);

class Transport : public ::testing::Test {
 protected:
  void SetUp() override {
    dev.set_services(&host);
    dev.set_clock([this] { return now; });
  }
  static Json::Value parse(const char* json) {
    Json::Value doc;
    std::string errors;
    Json::CharReaderBuilder builder;
    const std::string text = json;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &doc, &errors)) << errors;
    return doc;
  }
  bool init(const char* json) { return dev.InitSetting(parse(json)); }

  Clock::time_point now{};
  LineServices host;
  ScriptedDevice dev;
};

TEST_F(Transport, SettingsHaveDefaultsAndRefuseWhatIsOutOfRange) {
  ASSERT_TRUE(init("{}"));
  EXPECT_EQ(dev.settings().address, 1);
  EXPECT_EQ(dev.settings().version, 0x20);
  EXPECT_EQ(dev.settings().answer_timeout_ms, 1000);
  EXPECT_EQ(dev.settings().gap_timeout_ms, 100);
  EXPECT_EQ(dev.settings().retries, 3);
  EXPECT_EQ(dev.settings().quiet_ms, 100);
  EXPECT_EQ(dev.settings().echo, PMBusProtocol::Echo::kAuto);
  EXPECT_EQ(dev.port_path, "");
  EXPECT_EQ(dev.baud_rate, 9600);
  EXPECT_EQ(dev.parity, PARITY_NONE);

  ASSERT_TRUE(init(R"({"transport": {"address": 255, "version": 0, "answer_timeout_ms": 60000,
      "gap_timeout_ms": 1, "retries": 10, "quiet_ms": 10000, "echo": "off",
      "port": {"device": "/dev/ttyUSB3", "baud": 115200, "parity": "even"}}})"));
  EXPECT_EQ(dev.settings().address, 255);
  EXPECT_EQ(dev.settings().version, 0);
  EXPECT_EQ(dev.settings().answer_timeout_ms, 60000);
  EXPECT_EQ(dev.settings().gap_timeout_ms, 1);
  EXPECT_EQ(dev.settings().retries, 10);
  EXPECT_EQ(dev.settings().quiet_ms, 10000);
  EXPECT_EQ(dev.settings().echo, PMBusProtocol::Echo::kOff);
  EXPECT_EQ(dev.port_path, "/dev/ttyUSB3");
  EXPECT_EQ(dev.baud_rate, 115200);
  EXPECT_EQ(dev.parity, PARITY_EVEN);

  const struct {
    const char* json;
    const char* message;
  } refused[] = {
      {R"({"transport": 5})", "settings.transport: must be an object, not 5"},
      {R"({"transport": {"address": 256}})", "settings.transport.address: 256 is outside 0..255"},
      {R"({"transport": {"address": -1}})", "settings.transport.address: -1 is outside 0..255"},
      {R"({"transport": {"version": 300}})", "settings.transport.version: 300 is outside 0..255"},
      {R"({"transport": {"answer_timeout_ms": 0}})",
       "settings.transport.answer_timeout_ms: 0 is outside 1..60000"},
      {R"({"transport": {"gap_timeout_ms": 10001}})",
       "settings.transport.gap_timeout_ms: 10001 is outside 1..10000"},
      {R"({"transport": {"retries": 11}})", "settings.transport.retries: 11 is outside 0..10"},
      {R"({"transport": {"retries": 18446744073709551615}})",
       "settings.transport.retries: 18446744073709551615 is outside 0..10"},
      {R"({"transport": {"quiet_ms": 0}})", "settings.transport.quiet_ms: 0 is outside 1..10000"},
      {R"({"transport": {"echo": "on"}})",
       "settings.transport.echo: \"on\" is not one of \"auto\", \"off\""},
      {R"({"transport": {"retries": "3"}})",
       "settings.transport.retries: must be a whole number, not \"3\""},
      {R"({"transport": {"retries": 2.5}})",
       "settings.transport.retries: must be a whole number, not 2.5"},
      {R"({"transport": {"port": "/dev/ttyS0"}})",
       "settings.transport.port: must be an object, not \"/dev/ttyS0\""},
      {R"({"transport": {"port": {"device": 1}}})",
       "settings.transport.port.device: must be a path, not 1"},
      {R"({"transport": {"port": {"baud": 14400}}})",
       "settings.transport.port.baud: 14400 is not one of 1200, 1800, 2400, 4800, 9600, 19200, "
       "38400, 57600, 115200"},
      {R"({"transport": {"port": {"baud": 230400}}})",
       "settings.transport.port.baud: 230400 is not one of 1200,"},
      {R"({"transport": {"port": {"parity": "mark"}}})",
       "settings.transport.port.parity: \"mark\" is not one of \"none\", \"odd\", \"even\""},
  };
  for (const auto& row : refused) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(init(row.json)) << row.json;
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(row.message), std::string::npos)
        << row.json;
    // The check the host makes before a unit starts finds the same fault.
    const auto fault = PMBusProtocol::check_settings(parse(row.json));
    ASSERT_TRUE(fault) << row.json;
    EXPECT_NE(("settings." + fault->path + ": " + fault->why).find(row.message), std::string::npos)
        << row.json;
    // Nothing of a refused document is taken.
    EXPECT_EQ(dev.settings().address, 255);
    EXPECT_EQ(dev.settings().retries, 10);
    EXPECT_EQ(dev.port_path, "/dev/ttyUSB3");
    EXPECT_EQ(dev.baud_rate, 115200);
    EXPECT_EQ(dev.parity, PARITY_EVEN);
  }

  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(init(R"({"transport": {"retry": 1, "port": {"speed": 1}}})"));
  const std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("unknown transport setting \"retry\" ignored"), std::string::npos);
  EXPECT_NE(warned.find("unknown transport setting \"port.speed\" ignored"), std::string::npos);
  EXPECT_EQ(dev.settings().retries, 3);
  // The check refuses what the device ignores, and names what would be known.
  const auto unknown =
      PMBusProtocol::check_settings(parse(R"({"transport": {"port": {"speed": 1}}})"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->path, "transport.port");
  EXPECT_EQ(unknown->unknown, "speed");
  EXPECT_EQ(unknown->known, (std::vector<std::string>{"device", "baud", "parity"}));
  EXPECT_FALSE(PMBusProtocol::check_settings(parse(
      R"({"appSetting": {"b_mode": 2}, "transport": {"retries": 1, "port": {"baud": 9600}}})")));
}

// The table the manual is checked against is the one a device reads by:
// each default, given, leaves a new device as it was, and each range and
// set of words is taken to its ends and refused past them.
TEST_F(Transport, TheTableOfSettingsIsTheOneADeviceReadsBy) {
  using ryv::transport::SettingKind;
  const ScriptedDevice untouched;
  // The document holding `value` where the row `name` ("port.baud") goes.
  const auto document = [](std::string_view name, const Json::Value& value) {
    Json::Value doc;
    Json::Value* at = &doc["transport"];
    for (std::size_t dot; (dot = name.find('.')) != std::string_view::npos;
         name.remove_prefix(dot + 1))
      at = &(*at)[std::string(name.substr(0, dot))];
    (*at)[std::string(name)] = value;
    return doc;
  };
  for (const ryv::transport::TransportSettingRow& row : ryv::transport::transport_setting_rows()) {
    const std::string name(row.name);
    Json::Value default_value(std::string(row.default_text));
    if (row.kind == SettingKind::kWholeNumber || row.kind == SettingKind::kBaud)
      default_value = std::stoi(std::string(row.default_text));
    ScriptedDevice fresh;
    ASSERT_TRUE(fresh.InitSetting(document(row.name, default_value))) << name;
    EXPECT_EQ(fresh.settings(), untouched.settings()) << name;
    EXPECT_EQ(fresh.port_path, untouched.port_path) << name;
    EXPECT_EQ(fresh.baud_rate, untouched.baud_rate) << name;
    EXPECT_EQ(fresh.parity, untouched.parity) << name;
    EXPECT_FALSE(row.meaning.empty()) << name;

    std::vector<Json::Value> taken, refused;
    if (row.kind == SettingKind::kWholeNumber) {
      taken = {row.low, row.high};
      refused = {row.low - 1, row.high + 1};
    }
    for (const std::string_view word : row.words) taken.emplace_back(std::string(word));
    if (row.kind == SettingKind::kWord) refused.emplace_back("neither");
    for (const Json::Value& value : taken)
      EXPECT_FALSE(PMBusProtocol::check_settings(document(row.name, value)))
          << name << " " << value;
    for (const Json::Value& value : refused) {
      const auto fault = PMBusProtocol::check_settings(document(row.name, value));
      ASSERT_TRUE(fault) << name << " " << value;
      EXPECT_EQ(fault->path, "transport." + name);
    }
  }
}

TEST_F(Transport, SendsTheWorkedFramesAndAwaitsTheAnswer) {
  ASSERT_TRUE(init(R"({"transport": {"version": 33}})"));
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_EQ(dev.next_deadline(), std::nullopt);
  dev.write_pmbus_cmd(0x2A, 0x41);
  const unsigned char index = 3;
  dev.write_pmbus_cmd(0x2A, 0xE1, &index, 1);
  EXPECT_EQ(dev.sent(), (std::vector<std::string>{"~21012A410000FDA4\r", "~21012AE1E00203FD19\r"}));
  ASSERT_EQ(host.frames.size(), 2U);
  EXPECT_EQ(host.frames[1].direction, '>');
  EXPECT_EQ(host.frames[1].bytes, "~21012AE1E00203FD19\r");
  EXPECT_EQ(host.frames[1].result, "ok");
  EXPECT_EQ(host.of("command").size(), 2U);
  EXPECT_TRUE(dev.IsProcessing());
  EXPECT_EQ(dev.next_deadline(), now + milliseconds(1000));
}

TEST_F(Transport, AnAnswerSplitAnywhereReachesTheDeviceOnceAndStaleBytesAreDropped) {
  const Bytes info = info_of(52);  // data flag + the 51 bytes of a 0x41 answer
  const Bytes wire = answer(0x01, 0x2A, 0x00, info);
  Bytes decoded{0x20, 0x01, 0x2A, 0x00, 104, 0};
  decoded.insert(decoded.end(), info.begin(), info.end());
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    ScriptedDevice fresh;
    fresh.set_services(&host);
    fresh.write_pmbus_cmd(0x2A, 0x41);
    fresh.feed(Bytes(wire.begin(), wire.begin() + static_cast<long>(cut)));
    Bytes rest(wire.begin() + static_cast<long>(cut), wire.end());
    const Bytes stale = answer(0x01, 0x2A, 0x00, {});  // must not count as the next answer
    rest.insert(rest.end(), stale.begin(), stale.end());
    fresh.feed(rest);
    ASSERT_EQ(fresh.answers.size(), 1U) << cut;
    EXPECT_EQ(fresh.answers[0], decoded) << cut;
    EXPECT_EQ(fresh.sent().size(), 2U) << cut;  // 0x41, then the device's 0x43
    EXPECT_EQ(fresh.errors, 0) << cut;
    EXPECT_EQ(fresh.rx_frame, nullptr);
  }
}

// What the transport made of each frame it received, in order.
std::vector<std::string> received(const LineServices& line) {
  std::vector<std::string> results;
  for (const TracedFrame& f : line.frames)
    if (f.direction == '<') results.push_back(f.result);
  return results;
}

TEST_F(Transport, AFrameThatIsRefusedEndsNothingAndTheAnswerBehindItIsTaken) {
  using Count = unsigned long PMBusProtocol::Counters::*;
  Bytes bad_checksum = answer(0x01, 0x2A, 0x00, info_of(3));
  bad_checksum[bad_checksum.size() - 2] = bad_checksum[bad_checksum.size() - 2] == '0' ? '1' : '0';
  const Bytes stray_burst{'~', '2', '0', '\r'};
  const struct {
    const char* name;
    Bytes wire;
    Count counter;
    const char* trace;
    ScriptedDevice::Reply first_reply = ScriptedDevice::Reply::kAccept;
  } rows[] = {
      {"another address", answer(0x02, 0x2A, 0x00, info_of(3)),
       &PMBusProtocol::Counters::unconfirmed, "answer of address 0x02 CID1 0x2A"},
      {"another device type", answer(0x01, 0x40, 0x00, info_of(3)),
       &PMBusProtocol::Counters::unconfirmed, "answer of address 0x01 CID1 0x40"},
      {"broken frame", bad_checksum, &PMBusProtocol::Counters::bad_frames, "frame checksum wrong"},
      {"a burst shaped like a frame", stray_burst, &PMBusProtocol::Counters::bad_frames,
       "shorter than its length"},
      {"an answer the device rejects", answer(0x01, 0x2A, 0x00, info_of(3)),
       &PMBusProtocol::Counters::rejected, "ok", ScriptedDevice::Reply::kReject},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.set_clock([this] { return now; });
    fresh.write_pmbus_cmd(0x2A, 0x44);
    fresh.reply = row.first_reply;
    now += milliseconds(50);
    fresh.feed(row.wire);
    EXPECT_EQ(fresh.errors, 1) << row.name;
    EXPECT_EQ(fresh.counters().*row.counter, 1U) << row.name;
    EXPECT_EQ(fresh.sent().size(), 1U) << row.name;  // no repeat into a line that may still answer
    EXPECT_EQ(fresh.next_deadline(), now - milliseconds(50) + milliseconds(1000)) << row.name;

    fresh.reply = ScriptedDevice::Reply::kAccept;
    now += milliseconds(200);
    fresh.feed(answer(0x01, 0x2A, 0x00, info_of(101)));
    EXPECT_EQ(received(line), (std::vector<std::string>{row.trace, "ok"})) << row.name;
    ASSERT_EQ(fresh.sent().size(), 2U) << row.name;
    EXPECT_EQ(fresh.sent()[1], "~20012A430000FDA3\r")
        << row.name;  // the next command, not a repeat
    EXPECT_EQ(fresh.counters().repeats, 0U) << row.name;
  }
}

// Moves the clock on by `d`, calling on_timer() at every deadline on the way.
void pass(PMBusProtocol& dev, Clock::time_point& now, Clock::duration d) {
  const Clock::time_point end = now + d;
  for (int guard = 0; guard < 100000; ++guard) {
    const auto due = dev.next_deadline();
    if (!due || *due > end) break;
    now = std::max(now, *due);
    dev.on_timer(now);
  }
  now = end;
}

TEST_F(Transport, ATimedOutCommandIsRepeatedOnlyOnceTheLineHasBeenQuiet) {
  dev.write_pmbus_cmd(0x2A, 0x41);
  pass(dev, now, milliseconds(999));
  EXPECT_EQ(dev.sent().size(), 1U);
  pass(dev, now, milliseconds(1));
  EXPECT_EQ(dev.counters().timeouts, 1U);
  EXPECT_EQ(dev.sent().size(), 1U);  // the line must be quiet for quiet_ms first
  EXPECT_EQ(dev.next_deadline(), now + milliseconds(100));
  // Noise pushes the repeat back: the line is not quiet.
  pass(dev, now, milliseconds(60));
  dev.feed({'x', 'y'});
  EXPECT_EQ(dev.next_deadline(), now + milliseconds(100));
  pass(dev, now, milliseconds(99));
  EXPECT_EQ(dev.sent().size(), 1U);
  pass(dev, now, milliseconds(1));
  ASSERT_EQ(dev.sent().size(), 2U);
  EXPECT_EQ(dev.sent()[1], dev.sent()[0]);
  EXPECT_EQ(dev.counters().repeats, 1U);
}

TEST_F(Transport, AnAnswerJustPastTheTimeOutIsTheAnswerOfTheOnlyCopySent) {
  ASSERT_TRUE(init(R"({"transport": {"quiet_ms": 200}})"));
  dev.write_pmbus_cmd(0x2A, 0x41);
  pass(dev, now, milliseconds(1050));
  const Bytes wire = answer(0x01, 0x2A, 0x00, info_of(52));
  dev.feed(Bytes(wire.begin(), wire.begin() + 40));
  pass(dev, now, milliseconds(50));
  dev.feed(Bytes(wire.begin() + 40, wire.end()));
  ASSERT_EQ(dev.answers.size(), 1U);
  EXPECT_EQ(dev.counters().repeats, 0U);
  ASSERT_EQ(dev.sent().size(), 2U);
  EXPECT_EQ(dev.sent()[1], "~20012A430000FDA3\r");  // the next command goes out at once
}

TEST_F(Transport, AfterAnAnswerToARepeatedCommandTheNextWaitsForTheOtherCopiesAnswers) {
  const Bytes first = answer(0x01, 0x2A, 0x00, info_of(52));  // 122 characters
  const struct {
    const char* name;
    int copies;
    int others_come;  // answers of the other copies that come
  } rows[] = {
      {"the other copy's answer comes", 2, 1},
      {"it never comes", 2, 0},
      {"three copies, both other answers come", 3, 2},
      {"three copies, one other answer comes", 3, 1},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.set_clock([this] { return now; });
    const Clock::time_point first_sent = now;
    fresh.write_pmbus_cmd(0x2A, 0x41);
    pass(fresh, now, milliseconds(1100) * (row.copies - 1));  // each repeat after 1000 + 100 ms
    ASSERT_EQ(fresh.sent().size(), static_cast<std::size_t>(row.copies)) << row.name;
    const Clock::time_point last_sent = now;
    pass(fresh, now, milliseconds(400));
    fresh.feed(first);  // the first copy's answer, late
    const Clock::time_point taken = now;
    EXPECT_EQ(fresh.answers.size(), 1U) << row.name;
    for (int k = 0; k < row.others_come; ++k) {
      EXPECT_EQ(fresh.sent().size(), static_cast<std::size_t>(row.copies)) << row.name;  // it waits
      EXPECT_TRUE(fresh.IsProcessing()) << row.name;
      pass(fresh, now, milliseconds(100));
      fresh.feed(first);
      EXPECT_EQ(received(line).back(), "duplicate") << row.name;
    }
    EXPECT_EQ(fresh.counters().duplicates, static_cast<unsigned long>(row.others_come)) << row.name;
    if (row.others_come < row.copies - 1) {
      // Until the last copy's answer would be as late as the first one's,
      // and its 122 characters at 9600 bit/s and the margin of one gap.
      const Clock::time_point until = taken + (last_sent - first_sent) +
                                      std::chrono::nanoseconds(122LL * 10 * 1000000000 / 9600) +
                                      milliseconds(100);
      pass(fresh, now, until - now - milliseconds(1));
      EXPECT_EQ(fresh.sent().size(), static_cast<std::size_t>(row.copies)) << row.name;
      pass(fresh, now, milliseconds(1));
    }
    EXPECT_EQ(fresh.answers.size(), 1U) << row.name;
    ASSERT_EQ(fresh.sent().size(), static_cast<std::size_t>(row.copies + 1)) << row.name;
    EXPECT_EQ(fresh.sent().back(), "~20012A430000FDA3\r") << row.name;
    // The next command's own answer is taken.
    pass(fresh, now, milliseconds(300));
    fresh.feed(answer(0x01, 0x2A, 0x00, info_of(28)));
    EXPECT_EQ(fresh.answers.size(), 2U) << row.name;
  }
}

TEST_F(Transport, AnAnswerSentTwiceIsTakenOnceAndARepeatedTableEntryIsStillTaken) {
  // 9600 bit/s: a character takes 1.04 ms; the 18-character command and
  // the 70-character answer take 92 ms on the line, less 5 % for clocks: 87 ms.
  const Bytes a = answer(0x01, 0x2A, 0x00, info_of(26));
  const Bytes b = answer(0x01, 0x2A, 0x00, info_of(27));
  constexpr int kNone = -1;
  const struct {
    const char* name;
    int first_shows_ms;         // the first answer's first bytes, after its command
    int first_after_ms;         // the first answer complete
    int again_after_ms;         // the same bytes again, after the next command
    int b_after_ms;             // another answer behind them (0: in the same read), or kNone
    std::size_t taken_by_then;  // answers taken once the read that brought them is handled
    std::vector<Bytes> taken;
    unsigned long duplicates;
  } rows[] = {
      {"back to back", 100, 100, 73, kNone, 1, {a}, 1},
      {"sooner than an answer could come", 100, 100, 86, 20, 1, {a, b}, 1},
      // Either the answer again, read late, or a table entry that repeats:
      // whether a frame shows behind them by the time the unit's answer
      // would have begun tells. The first answer came whole, so it may
      // have begun as late as it was read.
      {"as soon as an answer could come, then quiet", 100, 100, 88, kNone, 1, {a, a}, 0},
      {"as soon as an answer could come, another behind", 100, 100, 88, 10, 1, {a, b}, 1},
      // The unit's turnaround was seen: a repeated entry read when it is
      // due is past the moment another frame would have shown.
      {"a repeated entry read when due", 20, 100, 95, kNone, 2, {a, a}, 0},
      {"read late, the next answer in the same read", 20, 100, 95, 0, 2, {a, b}, 1},
      // Over a line faster than its speed an answer comes as it begins.
      {"over a faster line, then quiet", 10, 10, 10, kNone, 1, {a, a}, 0},
      {"over a faster line, another behind", 10, 10, 10, 1, 1, {a, b}, 1},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.set_clock([this] { return now; });
    Json::Value settings;
    settings["transport"]["port"]["baud"] = 9600;
    ASSERT_TRUE(fresh.InitSetting(settings));
    fresh.write_pmbus_cmd(0x2A, 0x41);
    now += milliseconds(row.first_shows_ms);
    const long head = row.first_shows_ms < row.first_after_ms ? 10 : 0;
    if (head > 0) fresh.feed(Bytes(a.begin(), a.begin() + head));
    now += milliseconds(row.first_after_ms - row.first_shows_ms);
    fresh.feed(Bytes(a.begin() + head, a.end()));
    now += milliseconds(row.again_after_ms);
    Bytes again = a;
    if (row.b_after_ms == 0) again.insert(again.end(), b.begin(), b.end());
    fresh.feed(again);
    EXPECT_EQ(fresh.answers.size(), row.taken_by_then) << row.name;
    if (row.b_after_ms > 0) {
      pass(fresh, now, milliseconds(row.b_after_ms));
      fresh.feed(b);
    }
    pass(fresh, now, milliseconds(100));  // quiet_ms
    std::vector<Bytes> taken;
    for (const Bytes& got : fresh.answers) taken.push_back(got);
    ASSERT_EQ(taken.size(), row.taken.size()) << row.name;
    for (std::size_t k = 0; k < taken.size(); ++k) {
      Bytes wire;
      frame::encode(
          {.ver = taken[k][0], .adr = taken[k][1], .cid1 = taken[k][2], .cid2 = taken[k][3]},
          taken[k].data() + frame::kInfo, taken[k].size() - frame::kInfo, wire);
      EXPECT_EQ(wire, row.taken[k]) << row.name << ", answer " << k;
    }
    EXPECT_EQ(fresh.counters().duplicates, row.duplicates) << row.name;
    EXPECT_EQ(fresh.counters().repeats, 0U) << row.name;
  }
}

// What a command answered the last time tells a frame the same as the
// answer just taken: here every command after the first is the same 0x43,
// whose answer first differs from the one before it, then repeats it (its
// table changed). Once dropped as the last answer again, the repeat fetches
// it; from then on it is taken in the read that brings it.
TEST_F(Transport, WhatTheCommandAnsweredLastTimeTellsAnAnswerTheSameAsTheLast) {
  const Bytes a = answer(0x01, 0x2A, 0x00, info_of(26));
  const Bytes b = answer(0x01, 0x2A, 0x00, info_of(27));
  dev.write_pmbus_cmd(0x2A, 0x41);
  for (const Bytes* next : {&a, &b}) {  // 0x43 learns that it answers unlike 0x41
    now += milliseconds(10);
    dev.feed(*next);
  }
  now += milliseconds(10);
  dev.feed(b);  // the same as the last: 0x43 answered otherwise last time
  EXPECT_EQ(dev.answers.size(), 2U);
  EXPECT_EQ(dev.counters().duplicates, 1U);
  pass(dev, now, milliseconds(1000 + 100));  // the answer time-out and the quiet wait
  ASSERT_EQ(dev.sent().size(), 4U);          // the 0x43 again
  EXPECT_EQ(dev.counters().repeats, 1U);
  now += milliseconds(10);
  dev.feed(b);
  EXPECT_EQ(dev.answers.size(), 3U);
  pass(dev, now, milliseconds(1500));  // for the first copy's answer, which it may still owe
  for (int k = 0; k < 2; ++k) {
    now += milliseconds(100);  // as soon as an answer could come after its command
    dev.feed(b);
    EXPECT_EQ(dev.answers.size(), 4U + k);  // taken at once
  }
  EXPECT_EQ(dev.counters().duplicates, 1U);
  EXPECT_EQ(dev.counters().repeats, 1U);
}

// The last answer again, too soon to be the next command's answer, is
// dropped once; the same bytes once more, in time, are that command's
// answer and are taken in the read that brings them, whether or not the
// command has answered before.
TEST_F(Transport, AfterOneEarlyCopyOfTheLastAnswerTheSameBytesInTimeAreTakenAtOnce) {
  // 9600 bit/s: the 18-character command and a 70-character answer are on
  // the line for 87 ms (less 5 %) before an answer to it can be in.
  const Bytes a = answer(0x01, 0x2A, 0x00, info_of(26));
  const Bytes b = answer(0x01, 0x2A, 0x00, info_of(27));
  const struct {
    const char* name;
    std::vector<Bytes> answered;  // the answers before, the last of them coming again
  } rows[] = {
      {"the command's first answer", {a}},
      {"the command answered otherwise last time", {a, b}},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.set_clock([this] { return now; });
    fresh.write_pmbus_cmd(0x2A, 0x41);
    // Each answer shows 60 ms after its command and is complete at 100 ms:
    // a turnaround long enough that a frame behind a copy would show late.
    for (const Bytes& wire : row.answered) {
      now += milliseconds(60);
      fresh.feed(Bytes(wire.begin(), wire.begin() + 10));
      now += milliseconds(40);
      fresh.feed(Bytes(wire.begin() + 10, wire.end()));
    }
    ASSERT_EQ(fresh.answers.size(), row.answered.size()) << row.name;
    const std::size_t sent = fresh.sent().size();
    now += milliseconds(50);
    fresh.feed(row.answered.back());
    EXPECT_EQ(fresh.counters().duplicates, 1U) << row.name;
    now += milliseconds(40);
    fresh.feed(row.answered.back());
    EXPECT_EQ(fresh.answers.size(), row.answered.size() + 1) << row.name;
    EXPECT_EQ(fresh.sent().size(), sent + 1) << row.name;  // the next command, at once
    EXPECT_EQ(received(line).back(), "ok") << row.name;
    EXPECT_EQ(fresh.counters().duplicates, 1U) << row.name;
    EXPECT_EQ(fresh.counters().timeouts, 0U) << row.name;
  }
}

TEST_F(Transport, AHeldFrameBehindWhichTheLineNeverFallsQuietIsNotTaken) {
  const Bytes a = answer(0x01, 0x2A, 0x00, info_of(26));
  dev.write_pmbus_cmd(0x2A, 0x41);
  now += milliseconds(10);
  dev.feed(a);
  now += milliseconds(10);
  dev.feed(a);  // held: over this fast line an answer behind it may still show
  for (int k = 0; k < 24; ++k) {
    dev.feed({'x'});  // bytes behind it, and never a quiet line
    pass(dev, now, milliseconds(50));
  }
  EXPECT_EQ(dev.answers.size(), 1U);
  EXPECT_EQ(dev.counters().duplicates, 1U);
}

// A frame held in the quiet wait before a repeat, then dropped, leaves the
// wait as it was: the attempt that ended is not ended again, and a line
// that never falls quiet gives the round up.
TEST_F(Transport, AFrameHeldInTheQuietWaitAndDroppedLeavesTheWaitAsItWas) {
  const Bytes a = answer(0x01, 0x2A, 0x00, info_of(26));
  dev.write_pmbus_cmd(0x2A, 0x41);
  now += milliseconds(10);
  dev.feed(a);                         // taken; 0x43 goes out
  pass(dev, now, milliseconds(1020));  // 0x43 unanswered: its attempt ends at 1010 ms
  ASSERT_EQ(dev.counters().timeouts, 1U);
  Bytes again = a;
  again.push_back('x');
  dev.feed(again);  // the last answer again, something behind it in the same read: held
  for (int k = 0; k < 40 && dev.IsProcessing(); ++k) {
    pass(dev, now, milliseconds(50));
    dev.feed({'x'});  // never a quiet line
  }
  EXPECT_EQ(host.abandoned, std::vector<std::string>{
                                "command 0x2A 0x43: the line did not fall quiet after 1 attempts"});
  // Given up when the frame held was dropped, an answer time-out after it came.
  EXPECT_EQ(now, Clock::time_point{} + milliseconds(1030 + 1000));
  EXPECT_EQ(dev.counters().timeouts, 1U);
  EXPECT_EQ(dev.counters().duplicates, 1U);
  EXPECT_EQ(dev.answers.size(), 1U);
  EXPECT_EQ(dev.sent().size(), 2U);
}

TEST_F(Transport, ALineThatEchoesTheCommandStillCompletesTheExchange) {
  const struct {
    const char* echo;
    std::size_t answers;
    const char* seen;
    unsigned long echoes;
  } rows[] = {
      {"auto", 1, "echo", 1},
      // Read as the unit's RTN error; its answer right behind is still taken.
      {"off", 1, "RTN 0x41", 0},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    Json::Value settings;
    settings["transport"]["echo"] = row.echo;
    ASSERT_TRUE(fresh.InitSetting(settings));
    fresh.write_pmbus_cmd(0x2A, 0x41);
    Bytes wire(fresh.sent()[0].begin(), fresh.sent()[0].end());
    const Bytes reply = answer(0x01, 0x2A, 0x00, info_of(52));
    wire.insert(wire.end(), reply.begin(), reply.end());
    fresh.feed(wire);
    EXPECT_EQ(fresh.answers.size(), row.answers) << row.echo;
    EXPECT_EQ(received(line)[0], row.seen) << row.echo;
    EXPECT_EQ(fresh.counters().echoes, row.echoes) << row.echo;
  }
}

TEST_F(Transport, NoAttemptOutlastsItsTimeOutAndTheAnnouncedFramesOwnTime) {
  // A header that announces 4094 INFO characters, then one character just
  // inside every gap time-out.
  ASSERT_TRUE(init(R"({"transport": {"answer_timeout_ms": 300, "retries": 0}})"));
  dev.write_pmbus_cmd(0x2A, 0x41);
  Bytes header = answer(0x01, 0x2A, 0x00, Bytes(2047, 0x11));
  header.resize(frame::kPosInfo);
  dev.feed(header);
  // 300 ms, the 4112 characters at 9600 bit/s (10 bits each), the margin of
  // one gap time-out.
  const Clock::time_point limit = now + milliseconds(300) +
                                  std::chrono::nanoseconds(4112LL * 10 * 1000000000 / 9600) +
                                  milliseconds(100);
  while (dev.IsProcessing() && now < limit + milliseconds(1000)) {
    pass(dev, now, milliseconds(90));
    dev.feed({'1'});
  }
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_LE(now, limit + milliseconds(90));
  EXPECT_EQ(host.abandoned,
            std::vector<std::string>{"command 0x2A 0x41: attempt time-out after 1 attempts"});
}

TEST_F(Transport, AnRtnErrorIsRepeatedAfterTheQuietTimeAndTheRetryLimitHolds) {
  ASSERT_TRUE(init(R"({"transport": {"retries": 2}})"));
  dev.fail_count = 4;
  dev.write_pmbus_cmd(0x2A, 0x44);
  dev.feed(answer(0x01, 0x2A, 0x04, {}));
  EXPECT_EQ(dev.sent().size(), 1U);
  pass(dev, now, milliseconds(100));
  EXPECT_EQ(dev.sent().size(), 2U);    // no answer time-out to wait for: the unit has answered
  pass(dev, now, milliseconds(1000));  // no answer
  pass(dev, now, milliseconds(100));
  EXPECT_EQ(dev.sent().size(), 3U);  // the command and two repeats
  pass(dev, now, milliseconds(999));
  EXPECT_TRUE(dev.IsProcessing());
  pass(dev, now, milliseconds(1));
  EXPECT_EQ(dev.fail_count, 5);
  EXPECT_EQ(host.abandoned,
            std::vector<std::string>{"command 0x2A 0x44: no answer after 3 attempts"});
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_EQ(dev.next_deadline(), std::nullopt);
  pass(dev, now, milliseconds(5000));
  EXPECT_EQ(dev.sent().size(), 3U);
  EXPECT_EQ(dev.counters().abandoned, 1U);

  // What was refused last names the failure.
  dev.reply = ScriptedDevice::Reply::kReject;
  dev.write_pmbus_cmd(0x2A, 0x41);
  for (int k = 0; k < 3; ++k) {
    dev.feed(answer(0x01, 0x2A, 0x00, info_of(52)));
    pass(dev, now, milliseconds(1100));
  }
  EXPECT_EQ(dev.counters().rejected, 3U);
  EXPECT_EQ(dev.fail_count, 6);
  EXPECT_EQ(host.abandoned.back(), "command 0x2A 0x41: answer rejected after 3 attempts");
}

// A copy the unit answered with an RTN error owes no answer: after the
// answer to the last copy, the next command waits only for the copies that
// went unanswered.
TEST_F(Transport, AfterAnRtnErrorAndItsAnsweredRepeatTheNextCommandGoesOutAtOnce) {
  enum class Copy { kRtnError, kUnanswered };
  const struct {
    const char* name;
    std::vector<Copy> before_answered;  // what became of the copies before the answered one
    bool next_waits;
  } rows[] = {
      {"an RTN error", {Copy::kRtnError}, false},
      {"two RTN errors", {Copy::kRtnError, Copy::kRtnError}, false},
      {"an RTN error, then a copy unanswered", {Copy::kRtnError, Copy::kUnanswered}, true},
      {"a copy unanswered", {Copy::kUnanswered}, true},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.set_clock([this] { return now; });
    fresh.write_pmbus_cmd(0x2A, 0x44);
    for (const Copy copy : row.before_answered) {
      const std::size_t copies = fresh.sent().size();
      if (copy == Copy::kRtnError) {
        now += milliseconds(50);
        fresh.feed(answer(0x01, 0x2A, 0x04, {}));
      }
      pass(fresh, now, milliseconds(1100));  // the repeat goes out within it
      ASSERT_EQ(fresh.sent().size(), copies + 1) << row.name;
    }
    now += milliseconds(200);
    fresh.feed(answer(0x01, 0x2A, 0x00, info_of(26)));
    ASSERT_EQ(fresh.answers.size(), 1U) << row.name;
    const std::size_t copies = row.before_answered.size() + 1;
    EXPECT_EQ(fresh.sent().size(), row.next_waits ? copies : copies + 1) << row.name;
    EXPECT_EQ(fresh.sent().back(), row.next_waits ? fresh.sent()[0] : "~20012A430000FDA3\r")
        << row.name;
  }
}

TEST_F(Transport, ALineThatNeverFallsQuietGivesTheRoundUp) {
  dev.write_pmbus_cmd(0x2A, 0x41);
  for (int k = 0; k < 40 && dev.IsProcessing(); ++k) {
    pass(dev, now, milliseconds(60));
    dev.feed({'x'});
  }
  EXPECT_EQ(dev.sent().size(), 1U);
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_EQ(host.abandoned, std::vector<std::string>{
                                "command 0x2A 0x41: the line did not fall quiet after 1 attempts"});
  EXPECT_EQ(now, Clock::time_point{} + milliseconds(2040));  // given up at 2000 ms
}

TEST_F(Transport, AGapInsideAnAnswerBreaksItAndTheTransportListensOn) {
  const Bytes wire = answer(0x01, 0x2A, 0x00, info_of(52));
  dev.write_pmbus_cmd(0x2A, 0x41);
  pass(dev, now, milliseconds(100));
  dev.feed(Bytes(wire.begin(), wire.begin() + 30));
  // The rest is due first (92 characters and one more at 9600 bit/s); read
  // then, nothing has come, and the gap time-out follows.
  EXPECT_EQ(dev.next_deadline(), now + kCharTime * 93);
  pass(dev, now, milliseconds(100));
  EXPECT_EQ(dev.errors, 1);
  EXPECT_EQ(host.frames[1].result, "gap time-out");
  EXPECT_EQ(host.frames[1].bytes, text_of(Bytes(wire.begin(), wire.begin() + 30)));
  // The rest of the broken answer is noise now; a whole one is taken.
  dev.feed(Bytes(wire.begin() + 30, wire.end()));
  dev.feed(wire);
  EXPECT_EQ(dev.answers.size(), 1U);
  EXPECT_EQ(dev.sent().size(), 2U);
  EXPECT_EQ(dev.counters().repeats, 0U);
}

// Input that comes before it is read stays in the line until then.
void put(ScriptedDevice& dev, const Bytes& bytes) {
  dev.memory().put_input(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

TEST_F(Transport, TheRestOfAFrameIsReadOnceItIsDueNotCharacterByCharacter) {
  const Bytes wire = answer(0x01, 0x2A, 0x00, info_of(52));  // 122 characters
  ASSERT_EQ(wire.size(), 122U);
  const auto chars = [](std::size_t n) { return kCharTime * static_cast<long>(n); };

  // First answer to the command: LENGTH is not in yet, so the end of the
  // header is due; then LENGTH tells the rest.
  dev.write_pmbus_cmd(0x2A, 0x41);
  now += milliseconds(20);
  dev.feed(Bytes(wire.begin(), wire.begin() + 1));
  EXPECT_EQ(dev.input_fd(), -1);
  EXPECT_EQ(dev.next_deadline(), now + chars(12 + 1));
  put(dev, Bytes(wire.begin() + 1, wire.begin() + 14));
  now += chars(13);
  dev.on_timer(now);
  EXPECT_EQ(dev.next_deadline(), now + chars(108 + 1));
  // The rest takes longer than a gap time-out: a call before it is due
  // (another deadline of the host's) tells no gap.
  dev.on_timer(now + milliseconds(101));
  EXPECT_EQ(dev.errors, 0);
  // The rest came at once, sooner than the line's speed (an adapter's
  // burst): it is read when it was due and taken, no time-out counted.
  put(dev, Bytes(wire.begin() + 14, wire.end()));
  now += chars(109);
  dev.on_timer(now);
  ASSERT_EQ(dev.answers.size(), 1U);
  EXPECT_EQ(dev.counters().timeouts, 0U);
  EXPECT_GE(dev.input_fd(), 0);  // the next command's answer is watched for

  // The same command again: its last answer's size tells the rest at once.
  Bytes values = info_of(52);
  values[0] ^= 0xFF;
  const Bytes next = answer(0x01, 0x2A, 0x00, values);
  dev.reply = ScriptedDevice::Reply::kComplete;
  dev.write_pmbus_cmd(0x2A, 0x41);
  now += milliseconds(20);
  dev.feed(Bytes(next.begin(), next.begin() + 2));
  EXPECT_EQ(dev.next_deadline(), now + chars(120 + 1));
  // A line that paused: what came by then is read, the rest is due again,
  // and the frame is complete at the second look.
  put(dev, Bytes(next.begin() + 2, next.begin() + 100));
  now += chars(121);
  dev.on_timer(now);
  EXPECT_EQ(dev.next_deadline(), now + chars(22 + 1));
  put(dev, Bytes(next.begin() + 100, next.end()));
  now += chars(23);
  dev.on_timer(now);
  EXPECT_EQ(dev.answers.size(), 2U);
  EXPECT_FALSE(dev.IsProcessing());
  EXPECT_EQ(host.frames.back().result, "ok");
}

// On a line that paces its answers, the port is not watched after a command
// whose last answer was complete at a known time: it is read when the
// quickest of those is due, then as above.
TEST_F(Transport, AfterACommandWhoseAnswersCameAtTheLinesPaceTheAnswerIsReadWhenDue) {
  const Bytes wire = answer(0x01, 0x2A, 0x00, info_of(52));  // 122 characters
  const auto chars = [](std::size_t n) { return kCharTime * static_cast<long>(n); };
  const auto exchange = [&](std::uint8_t fill) {
    Bytes values = info_of(52);
    values[0] = fill;  // every answer differs from the last
    return answer(0x01, 0x2A, 0x00, values);
  };
  // Learned: the 20-character command and 122 characters of answer, 30 ms
  // of the unit's own between, the answer complete 180 ms after the command.
  const auto latency = chars(20 + 122) + milliseconds(30);
  Bytes first = exchange(1);
  dev.write_pmbus_cmd(0x2A, 0x41);
  EXPECT_GE(dev.input_fd(), 0);  // nothing known yet: watched
  now += latency - chars(121);
  dev.feed(Bytes(first.begin(), first.begin() + 1));
  put(dev, Bytes(first.begin() + 1, first.begin() + 14));  // the header by its time
  now += chars(13);
  dev.on_timer(now);
  put(dev, Bytes(first.begin() + 14, first.end()));
  now = *dev.next_deadline();
  dev.on_timer(now);
  ASSERT_EQ(dev.answers.size(), 1U);

  // Four cases of the next answer at the scheduled read.
  Bytes next = exchange(2);
  dev.write_pmbus_cmd(0x2A, 0x41);
  const Clock::time_point sent = now;
  EXPECT_EQ(dev.input_fd(), -1);
  EXPECT_EQ(dev.next_deadline(), sent + latency + kCharTime);
  put(dev, next);  // complete by then: one read takes it
  now = *dev.next_deadline();
  dev.on_timer(now);
  ASSERT_EQ(dev.answers.size(), 2U);

  next = exchange(3);
  dev.write_pmbus_cmd(0x2A, 0x41);
  put(dev, Bytes(next.begin(), next.begin() + 100));  // partial: the rest is due after it
  now = *dev.next_deadline();
  dev.on_timer(now);
  EXPECT_EQ(dev.next_deadline(), now + chars(22 + 1));
  put(dev, Bytes(next.begin() + 100, next.end()));
  now = *dev.next_deadline();
  dev.on_timer(now);
  ASSERT_EQ(dev.answers.size(), 3U);

  next = exchange(4);
  dev.write_pmbus_cmd(0x2A, 0x41);
  now = *dev.next_deadline();
  dev.on_timer(now);  // nothing yet: the port is watched again
  EXPECT_GE(dev.input_fd(), 0);
  EXPECT_EQ(dev.next_deadline(), now - latency - kCharTime + milliseconds(1000));
  now += milliseconds(5);
  dev.feed(next);
  EXPECT_EQ(dev.answers.size(), 4U);
  EXPECT_EQ(dev.counters().timeouts, 0U);
}

// A line faster than its speed (a pseudo-terminal, a network) hands an
// answer over sooner than its characters could take: it stays watched, and
// a frame that came in two reads is not waited for.
TEST_F(Transport, ALineFasterThanItsSpeedStaysWatched) {
  for (std::uint8_t k = 0; k < 3; ++k) {
    Bytes values = info_of(52);
    values[0] = k;
    const Bytes wire = answer(0x01, 0x2A, 0x00, values);
    dev.write_pmbus_cmd(0x2A, 0x41);
    EXPECT_GE(dev.input_fd(), 0) << int(k);
    now += milliseconds(2);
    if (k < 2) {
      dev.feed(wire);
      continue;
    }
    dev.feed(Bytes(wire.begin(), wire.begin() + 60));
    EXPECT_GE(dev.input_fd(), 0);
    dev.feed(Bytes(wire.begin() + 60, wire.end()));
  }
  EXPECT_EQ(dev.answers.size(), 3U);
}

// The far end of a line that paces its characters, and a host loop that
// reads it as the host does: when bytes come while the transport watches
// the port (input_fd()), else at the transport's next deadline. The unit
// answers every command it reads, after its turnaround.
class PacedLine {
 public:
  PacedLine(ScriptedDevice& dev, Clock::time_point& now, Clock::duration char_time)
      : dev_(dev), now_(now), char_time_(char_time) {}

  // The unit's answer to the `index`th command (0 the first), and how long
  // after that command's end its first character begins; no answer when
  // unset.
  std::function<std::optional<std::pair<Bytes, Clock::duration>>(std::size_t index)> unit;

  // Runs the loop until `end`, or until the device has taken `answers` answers.
  void run(Clock::time_point end, std::size_t answers) {
    for (int guard = 0; guard < 1000000 && dev_.answers.size() < answers; ++guard) {
      note_changes();
      const auto due = dev_.next_deadline();
      const bool byte_first = !pending_.empty() && (!due || pending_.front().first <= *due);
      if (!byte_first && !due) break;  // both ends idle
      const Clock::time_point next = byte_first ? pending_.front().first : *due;
      if (next > end) break;
      now_ = std::max(now_, next);
      if (byte_first) {
        put(dev_, Bytes{pending_.front().second});
        pending_.pop_front();
        if (dev_.input_fd() >= 0) dev_.on_readable();
      } else {
        dev_.on_timer(now_);
      }
    }
    note_changes();
  }

  // For each answer taken: when it was, and when its last character came.
  std::vector<Clock::time_point> taken_at;
  std::vector<Clock::time_point> complete_at;
  // For each command written: whether the port was watched right after.
  std::vector<bool> watched_after_send;

 private:
  void note_changes() {
    while (taken_at.size() < dev_.answers.size()) taken_at.push_back(now_);
    while (watched_after_send.size() < dev_.sent().size()) {
      const std::size_t index = watched_after_send.size();
      watched_after_send.push_back(dev_.input_fd() >= 0);
      const auto reply = unit ? unit(index) : std::nullopt;
      if (!reply) continue;
      const auto& [wire, turnaround] = *reply;
      const Clock::time_point begins =
          now_ + char_time_ * static_cast<long>(dev_.sent()[index].size()) + turnaround;
      for (std::size_t k = 0; k < wire.size(); ++k)
        pending_.emplace_back(begins + char_time_ * static_cast<long>(k + 1), wire[k]);
      complete_at.push_back(pending_.back().first);
    }
  }

  ScriptedDevice& dev_;
  Clock::time_point& now_;
  Clock::duration char_time_;
  std::deque<std::pair<Clock::time_point, unsigned char>> pending_;
};

Clock::duration char_time_at(int baud) { return std::chrono::nanoseconds(10 * 1000000000L / baud); }

// The answer time-out counts to the first character of an answer: one
// that has begun by then is read to its end at the line's speed, however
// long it takes (within the frame's own time on the line and the margin).
TEST_F(Transport, ALongAnswerBegunJustBeforeTheTimeOutIsTakenAtTheLinesSpeed) {
  const struct {
    const char* name;
    int baud;
    std::size_t info_bytes;
  } rows[] = {
      {"418 characters at 9600 bit/s", 9600, 200},
      {"418 characters at 2400 bit/s, longer than the time-out", 2400, 200},
      {"the longest frame at 9600 bit/s", 9600, frame::kMaxInfoBytes},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.set_clock([this] { return now; });
    Json::Value settings;
    settings["transport"]["port"]["baud"] = row.baud;
    ASSERT_TRUE(fresh.InitSetting(settings));
    const Bytes wire = answer(0x01, 0x2A, 0x00, info_of(row.info_bytes));
    const Clock::duration char_time = char_time_at(row.baud);
    PacedLine paced(fresh, now, char_time);
    // The first character begins 10 ms before the 1000 ms answer time-out.
    paced.unit = [&](std::size_t index) -> std::optional<std::pair<Bytes, Clock::duration>> {
      if (index > 0) return std::nullopt;
      return std::pair{wire, milliseconds(990) - char_time * 18};
    };
    const Clock::time_point sent = now;
    fresh.write_pmbus_cmd(0x2A, 0x41);
    paced.run(sent + milliseconds(10000), 1);
    ASSERT_EQ(fresh.answers.size(), 1U) << row.name;
    EXPECT_EQ(paced.complete_at[0], sent + milliseconds(990) + char_time * wire.size()) << row.name;
    EXPECT_LE(paced.taken_at[0], paced.complete_at[0] + char_time) << row.name;
    EXPECT_EQ(received(line), std::vector<std::string>{"ok"}) << row.name;
    EXPECT_EQ(fresh.counters().timeouts, 0U) << row.name;
    EXPECT_EQ(fresh.counters().repeats, 0U) << row.name;
    EXPECT_EQ(fresh.sent().back(), "~20012A430000FDA3\r") << row.name;
  }
}

// On a line that paces its answers the port is read when the quickest of
// a command's last answers was complete; one send of it in 16 is watched
// instead, so that a unit grown quicker is read as its answer arrives, and
// from then on when its quicker answers are due.
TEST_F(Transport, OnALinePacedLinkOneSendIn16IsWatchedAndAQuickerUnitIsNoticed) {
  // Command 0: 0x41; 1: the first 0x43, which learns its pace; sends 2 to
  // 16 of 0x43 are read when due, and 17 is the 16th since it was learned.
  constexpr std::size_t kGrownQuicker = 3;
  constexpr std::size_t kProbe = 17;
  constexpr std::size_t kExchanges = 2 * kProbe;
  const struct {
    const char* name;
    int baud;
    int turnaround_ms;
    int quicker_turnaround_ms;
  } rows[] = {
      {"at 9600 bit/s", 9600, 30, 5},
      {"at 2400 bit/s", 2400, 60, 2},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    fresh.set_services(&host);
    fresh.set_clock([this] { return now; });
    Json::Value settings;
    settings["transport"]["port"]["baud"] = row.baud;
    ASSERT_TRUE(fresh.InitSetting(settings));
    const Clock::duration char_time = char_time_at(row.baud);
    PacedLine paced(fresh, now, char_time);
    paced.unit = [&](std::size_t index) -> std::optional<std::pair<Bytes, Clock::duration>> {
      Bytes values = info_of(52);
      values[0] = static_cast<unsigned char>(index);  // every answer unlike the last
      return std::pair{
          answer(0x01, 0x2A, 0x00, values),
          milliseconds(index < kGrownQuicker ? row.turnaround_ms : row.quicker_turnaround_ms)};
    };
    fresh.write_pmbus_cmd(0x2A, 0x41);
    paced.run(now + std::chrono::seconds(60), kExchanges);
    ASSERT_EQ(paced.taken_at.size(), kExchanges) << row.name;
    for (std::size_t k = 0; k < kExchanges; ++k) {
      const bool learned = k >= 2;
      const bool probe = k % 16 == kProbe % 16;
      EXPECT_EQ(paced.watched_after_send[k], !learned || probe) << row.name << ", send " << k;
      // Read within a character of the answer's end, or late by what the
      // unit has grown quicker.
      const bool prompt = paced.taken_at[k] <= paced.complete_at[k] + char_time;
      EXPECT_EQ(prompt, k < kGrownQuicker || k >= kProbe) << row.name << ", send " << k;
    }
    EXPECT_EQ(fresh.counters().timeouts, 0U) << row.name;
  }
}

TEST_F(Transport, WhatTheDeviceReturnsDecidesWhetherTheExchangeGoesOn) {
  const struct {
    ScriptedDevice::Reply reply;
    std::size_t sent;
    bool processing;
  } rows[] = {
      {ScriptedDevice::Reply::kAccept, 2, true},     // next command out
      {ScriptedDevice::Reply::kReject, 1, true},     // listening on for this command's answer
      {ScriptedDevice::Reply::kComplete, 1, false},  // round complete
      {ScriptedDevice::Reply::kIgnore, 1, false},    // nothing awaited
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    fresh.set_services(&host);
    fresh.reply = row.reply;
    fresh.write_pmbus_cmd(0x2A, 0xE2);
    fresh.feed(answer(0x01, 0x2A, 0x00, info_of(75)));
    EXPECT_EQ(fresh.answers.size(), 1U);
    EXPECT_EQ(fresh.sent().size(), row.sent);
    EXPECT_EQ(fresh.IsProcessing(), row.processing);
    EXPECT_EQ(fresh.counters().rejected, row.reply == ScriptedDevice::Reply::kReject ? 1U : 0U);
  }
}

TEST_F(Transport, AnswersWithNoCommandOutstandingAreDropped) {
  dev.feed(answer(0x01, 0x2A, 0x00, info_of(3)));
  EXPECT_TRUE(dev.answers.empty());
  EXPECT_EQ(dev.counters().stray, 1U);
  EXPECT_TRUE(dev.sent().empty());
}

TEST_F(Transport, WithoutAPortNothingIsSentAndTheTimeOutStillRuns) {
  struct Portless : PMBusProtocol {
    int process_payload() override { return 1; }
  } portless;
  portless.set_services(&host);
  portless.set_clock([this] { return now; });
  EXPECT_EQ(portless.write_pmbus_cmd(0x2A, 0x41), 0);
  EXPECT_EQ(host.frames.back().result, "not sent");
  EXPECT_EQ(portless.next_deadline(), now + milliseconds(1000));
}

TEST_F(Transport, APortThatFailsIsClosedReportedAndReopenedByTheNextCommand) {
  const struct {
    const char* name;
    std::function<void(ScriptedDevice&)> fail;
    const char* report;
  } rows[] = {
      {"a hang-up",
       [](ScriptedDevice& d) {
         d.memory().hang_up();
         d.on_readable();
       },
       "port line-0: hung up\n"},
      {"a failed write",
       [](ScriptedDevice& d) {
         d.memory().fail_writes(EIO);
         d.write_pmbus_cmd(0x2A, 0x43);
       },
       "port line-0: write: Input/output error\n"},
  };
  for (const auto& row : rows) {
    ScriptedDevice fresh;
    LineServices line;
    fresh.set_services(&line);
    fresh.port_path = "line-0";
    fresh.write_pmbus_cmd(0x2A, 0x41);
    ::testing::internal::CaptureStderr();
    row.fail(fresh);
    EXPECT_EQ(fresh.port_fd(), -1) << row.name;
    fresh.memory().fail_writes(0);
    fresh.write_pmbus_cmd(0x2A, 0x44);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string(row.report) + "port line-0: reopened\n")
        << row.name;
    EXPECT_GE(fresh.port_fd(), 0) << row.name;
    EXPECT_EQ(fresh.sent().back(), "~20012A440000FDA2\r") << row.name;
    EXPECT_EQ(line.frames.back().result, "ok") << row.name;
  }
}

// Bytes waiting at `fd`.
int waiting_bytes(int fd) {
  int waiting = -1;
  ::ioctl(fd, FIONREAD, &waiting);
  return waiting;
}

// Bytes waiting at `fd` once `n` have arrived or two seconds have passed.
int waiting_bytes(int fd, int n) {
  int waiting = waiting_bytes(fd);
  for (int k = 0; k < 2000 && waiting >= 0 && waiting < n; ++k) {
    std::this_thread::sleep_for(milliseconds(1));
    waiting = waiting_bytes(fd);
  }
  return waiting;
}

TEST_F(Transport, WhatFollowsAnAcceptedAnswerOnThePortNeverAnswersTheNextCommand) {
  struct LineDevice : PMBusProtocol {
    int process_payload() override {
      answers.push_back(rx_frame[4] | rx_frame[5] << 8);
      write_pmbus_cmd(0x2A, 0x43);
      return 1;
    }
    std::vector<int> answers;  // LENID of each answer taken
  };
  const Bytes taken = answer(0x01, 0x2A, 0x00, info_of(4));
  const Bytes late = answer(0x01, 0x2A, 0x00, info_of(6));
  const struct {
    const char* name;
    std::size_t noise;  // bytes between the two answers
    bool late_answer;
  } rows[] = {
      {"nothing after it", 0, false},
      {"an answer after it in the same read", 0, true},
      // The first read of 512 bytes ends inside the noise; the late answer
      // is still in the port when the next command goes out.
      {"an answer after it beyond one read", 600, true},
  };
  for (const auto& row : rows) {
    const ryv::testing::PseudoTerminal pty;
    LineDevice line;
    line.set_services(&host);
    line.port_path = pty.slave();
    ASSERT_TRUE(line.OpenPort()) << row.name;
    line.write_pmbus_cmd(0x2A, 0x41);
    ASSERT_EQ(pty.read(18), "~20012A410000FDA5\r") << row.name;

    Bytes unit = taken;
    unit.insert(unit.end(), row.noise, 'x');
    if (row.late_answer) unit.insert(unit.end(), late.begin(), late.end());
    pty.write(unit);
    ASSERT_EQ(waiting_bytes(line.port_fd(), static_cast<int>(unit.size())),
              static_cast<int>(unit.size()))
        << row.name;
    line.on_readable();
    line.on_readable();

    EXPECT_EQ(line.answers, std::vector<int>{8}) << row.name;
    EXPECT_EQ(pty.read(18), "~20012A430000FDA3\r") << row.name;
    EXPECT_EQ(waiting_bytes(line.port_fd()), 0) << row.name;
  }
}

}  // namespace

namespace {

// The host loop may come to a time-out before it has read what the port
// holds (busy elsewhere, or another unit due first).
TEST_F(Transport, AnAnswerWaitingUnreadWhenTheTimeOutFallsDueIsTaken) {
  struct LineDevice : PMBusProtocol {
    int process_payload() override {
      ++answers;
      return 1;
    }
    int answers = 0;
  };
  const ryv::testing::PseudoTerminal pty;
  LineDevice line;
  line.set_services(&host);
  line.set_clock([this] { return now; });
  line.port_path = pty.slave();
  ASSERT_TRUE(line.OpenPort());
  line.write_pmbus_cmd(0x2A, 0x41);
  ASSERT_EQ(pty.read(18), "~20012A410000FDA5\r");
  const Bytes wire = answer(0x01, 0x2A, 0x00, info_of(52));
  pty.write(wire);
  ASSERT_EQ(waiting_bytes(line.port_fd(), static_cast<int>(wire.size())),
            static_cast<int>(wire.size()));
  now += milliseconds(1000);
  line.on_timer(now);
  EXPECT_EQ(line.answers, 1);
  EXPECT_EQ(line.counters().timeouts, 0U);
  EXPECT_FALSE(line.IsProcessing());
}

}  // namespace
