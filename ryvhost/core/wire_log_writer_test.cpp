// The host's wire log of a real transport on an in-memory line: frames as
// judged, the noise between them, the reads a frame came in, and what the
// transport drops when the next command goes out.
#include "ryvhost/core/wire_log_writer.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pmbus_protocol.h"
#include "line/memory_line.h"
#include "testing/recording_services.h"
#include "testing/scratch_dir.h"

namespace {

using ryv::line::WireRecord;

class Transport : public PMBusProtocol {
 public:
  int process_payload() override { return 1; }
};

std::string answer_frame() {
  const unsigned char info[] = {0x00, 0x11, 0x22, 0x33};
  std::vector<unsigned char> frame;
  ryv::frame::encode({.ver = 0x20, .adr = 0x01, .cid1 = 0x2A, .cid2 = 0x00}, info, sizeof info,
                     frame);
  return std::string(frame.begin(), frame.end());
}

std::string text(const WireRecord& r) { return std::string(r.bytes.begin(), r.bytes.end()); }

TEST(WireLogWriter, KeepsNoiseAsStrayFramesWithTheirReadsAndWhatTheTransportDrops) {
  const ryv::testing::ScratchWorkingDir dir;
  ryv::testing::RecordingServices next;
  const std::string answer = answer_frame();
  {
    std::ostringstream log_text;
    ryvhost::HostLog host_log(log_text);
    ryvhost::WireLogFile file("wire.jsonl", host_log);
    ryvhost::UnitWireLog log("ups-1", next, file);
    Transport dev;
    auto owned = std::make_unique<ryv::line::MemoryLine>();
    ryv::line::MemoryLine& line = *owned;
    dev.set_line(std::move(owned));
    dev.set_services(&log);
    dev.set_tap(&log);

    dev.write_pmbus_cmd(0x2A, 0x41);
    // Noise, then the answer in two reads.
    line.put_input(std::string("\x00\xFF", 2) + answer.substr(0, 10));
    dev.on_readable();
    line.put_input(answer.substr(10));
    dev.on_readable();
    // Noise and the start of a frame, dropped with the input as the next
    // command goes out.
    line.put_input("junk~20");
    dev.on_readable();
    dev.write_pmbus_cmd(0x2A, 0x43);
    dev.on_readable();
    line.put_input("zz");
    dev.on_readable();
    log.finish();  // the unit stops: what is left is stray
  }
  std::ifstream in("wire.jsonl");
  const std::vector<WireRecord> records = ryv::line::parse_wire_log(in);
  ASSERT_EQ(records.size(), 6U);
  const struct {
    char dir;
    const char* result;
    std::string bytes;
  } expected[] = {
      {'>', "ok", "~20012A410000FDA5\r"},
      {'<', "stray", std::string("\x00\xFF", 2)},
      {'<', "ok", answer},
      {'<', "stray", "junk~20"},
      {'>', "ok", "~20012A430000FDA3\r"},
      {'<', "stray", "zz"},
  };
  std::size_t k = 0;
  for (const auto& e : expected) {
    ASSERT_LT(k, records.size());
    EXPECT_EQ(records[k].dir, e.dir) << k;
    EXPECT_EQ(records[k].result, e.result) << k;
    EXPECT_EQ(text(records[k]), e.bytes) << k;
    EXPECT_EQ(records[k].unit, "ups-1");
    if (k > 0) {
      EXPECT_GE(records[k].t_us, records[k - 1].t_us);
    }
    ++k;
  }
  // The answer came in two reads: the first held two noise bytes and its
  // first ten.
  ASSERT_EQ(records[2].parts.size(), 2U);
  EXPECT_EQ(records[2].parts[0].offset, 0U);
  EXPECT_EQ(records[2].parts[1].offset, 10U);
  EXPECT_EQ(records[2].parts[1].t_us, records[2].t_us);
  EXPECT_TRUE(records[1].parts.empty());
  // Every call reached the services behind the log.
  EXPECT_FALSE(next.calls.empty());
}

}  // namespace
