// The wire log's text: records read back as written, and a log that is cut
// short or broken is refused at the line where it goes wrong.
#include "line/wire_log.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using ryv::line::WireRecord;

std::vector<WireRecord> parse(const std::string& text) {
  std::istringstream in(text);
  return ryv::line::parse_wire_log(in);
}

// The first two records share a unit and a time, which is allowed, and the third may be far older
// because its unit differs. That unit's name holds a quote, a newline and a backslash, each of
// which would break the line if written as it is.
TEST(WireLog, RecordsReadBackAsWrittenWithTheirTextEscaped) {
  const std::vector<WireRecord> records = {
      {.t_us = 1766349300123456,
       .unit = "ups-1",
       .dir = '>',
       .result = "ok",
       .bytes = {0x7E, '2', '0', 0x0D}},
      {.t_us = 1766349300123456,
       .unit = "ups-1",
       .dir = '<',
       .result = "stray",
       .bytes = {0x00, 0xFF}},
      {.t_us = 5, .unit = "odd \"name\"\n\\", .dir = '<', .result = "RTN 0x02", .bytes = {0xAB}},
  };
  std::string text;
  for (const WireRecord& r : records) text += ryv::line::format_wire_record(r);
  // Pins the exact text of the first record, member order and upper-case hex included; reading
  // back alone would not notice a change made to both the writer and the parser.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "{\"t_us\":1766349300123456,\"unit\":\"ups-1\",\"dir\":\">\",\"result\":\"ok\","
            "\"hex\":\"7E32300D\"}\n");
  const auto back = parse(text);
  // Stops the test on a mismatch, since the loop below indexes both lists by the same count.
  ASSERT_EQ(back.size(), records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(back[k].t_us, records[k].t_us);
    EXPECT_EQ(back[k].unit, records[k].unit);
    EXPECT_EQ(back[k].dir, records[k].dir);
    EXPECT_EQ(back[k].result, records[k].result);
    EXPECT_EQ(back[k].bytes, records[k].bytes);
  }
  // Lower-case hex is read too; an empty log holds no records.
  EXPECT_EQ(parse("{\"t_us\":0,\"unit\":\"u\",\"dir\":\"<\",\"result\":\"ok\",\"hex\":\"7e\"}\n")
                .front()
                .bytes,
            std::vector<unsigned char>{0x7E});
  // No text at all is a valid log, unlike an empty line, which is refused below.
  EXPECT_TRUE(parse("").empty());
}

TEST(WireLog, ABrokenLogIsRefusedWithTheNumberOfItsBadLine) {
  // Its time of 10 is what the later lines are measured against: 9 goes back, while a repeat of 10
  // is accepted. Putting it in front of a bad line also shows that the count moves on from 1.
  const std::string good =
      "{\"t_us\":10,\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E\"}\n";
  struct Case {
    const char* what;
    std::string text;
    std::size_t line;
    const char* says;
  };
  // A whole record that lacks only its newline is still cut short. The overlong line has 70000
  // spaces, above the limit of 65536, so it is refused for its length before any JSON is parsed.
  const Case cases[] = {
      {"cut inside a line", good + "{\"t_us\":11,\"unit\":\"u\",\"di", 2, "cut short"},
      {"cut before the newline", good + good.substr(0, good.size() - 1), 2, "cut short"},
      {"not JSON", good + "garbage\n", 2, "not a JSON object"},
      {"an array", "[1]\n", 1, "not a JSON object"},
      {"an empty line", good + "\n" + good, 2, "not a JSON object"},
      {"no time", "{\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E\"}\n", 1, "t_us"},
      {"a time that is text",
       "{\"t_us\":\"1\",\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E\"}\n", 1,
       "t_us"},
      {"a negative time",
       "{\"t_us\":-1,\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E\"}\n", 1, "t_us"},
      {"time going back",
       good + "{\"t_us\":9,\"unit\":\"u\",\"dir\":\"<\",\"result\":\"ok\",\"hex\":\"7E\"}\n", 2,
       "back in time"},
      {"no unit", "{\"t_us\":1,\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E\"}\n", 1, "unit"},
      {"another direction",
       good + good +
           "{\"t_us\":10,\"unit\":\"u\",\"dir\":\"=\",\"result\":\"ok\",\"hex\":\"7E\"}\n",
       3, "dir"},
      {"no result", "{\"t_us\":1,\"unit\":\"u\",\"dir\":\">\",\"hex\":\"7E\"}\n", 1, "result"},
      {"no bytes", "{\"t_us\":1,\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"\"}\n", 1,
       "hex"},
      {"odd hex", "{\"t_us\":1,\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7E0\"}\n",
       1, "odd"},
      {"not hex",
       good + "{\"t_us\":10,\"unit\":\"u\",\"dir\":\">\",\"result\":\"ok\",\"hex\":\"7G\"}\n", 2,
       "not hex"},
      {"a line far too long", good + std::string(70000, ' ') + "\n", 2, "longer"},
  };
  for (const Case& c : cases) {
    try {
      parse(c.text);
      // Reached only if the parser accepted the text. It records a failure without leaving the
      // loop, so the remaining cases still run.
      ADD_FAILURE() << c.what << ": read";
    } catch (const ryv::line::WireLogError& e) {
      EXPECT_EQ(e.line(), c.line) << c.what;
      EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line) + ": "),
                std::string::npos)
          << c.what << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

TEST(WireLog, EachUnitsTimeRunsOnItsOwn) {
  // Units interleave: one's record may be older than the other's before it.
  const auto records = parse(
      "{\"t_us\":50,\"unit\":\"a\",\"dir\":\"<\",\"result\":\"ok\",\"hex\":\"7E\"}\n"
      "{\"t_us\":40,\"unit\":\"b\",\"dir\":\"<\",\"result\":\"ok\",\"hex\":\"7E\"}\n");
  // Under a single unit, 40 after 50 would have been refused.
  EXPECT_EQ(records.size(), 2U);
}

}  // namespace
