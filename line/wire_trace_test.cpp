// The wire trace line a field engineer reads.
#include "line/wire_trace.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(WireTrace, ShowsDirectionResultHexAndText) {
  const std::string sent = "~20012A410000FDA5\r";
  EXPECT_EQ(ryv::format_wire_frame('>', reinterpret_cast<const unsigned char*>(sent.data()),
                                   sent.size(), "ok"),
            "> ok                     7E 32 30 30 31 32 41 34 31 30 30 30 30 46 44 41 35 0D  "
            "|~20012A410000FDA5.|");
  const unsigned char noise[] = {0x00, 0xFF, '~'};
  EXPECT_EQ(ryv::format_wire_frame('<', noise, sizeof noise, "frame checksum wrong"),
            "< frame checksum wrong   00 FF 7E  |..~|");
  EXPECT_EQ(ryv::format_wire_frame('>', nullptr, 0, "no-answer"), "> no-answer               ||");
}

}  // namespace
