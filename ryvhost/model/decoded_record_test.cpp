// The host's reading of an NXR record: signals, status items, round stamp,
// checked against bytes placed by hand.
#include "ryvhost/model/decoded_record.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

void put_float(std::vector<unsigned char>& r, std::size_t at, float v) {
  unsigned char b[4];
  std::memcpy(b, &v, 4);  // this test runs on little-endian machines only
  for (int i = 0; i < 4; ++i) r[at + i] = b[i];
}

TEST(RecordCatalog, DecodesSignalsStatusAndStampFromTheirOffsets) {
  const ryvhost::RecordCatalog* nxr = ryvhost::catalog_for("nxr");
  ASSERT_NE(nxr, nullptr);
  EXPECT_EQ(ryvhost::catalog_for("other"), nullptr);

  std::vector<unsigned char> r(1641, 0);
  put_float(r, 4, 220.5F);   // in_va
  put_float(r, 40, 54.25F);  // dc_v
  put_float(r, 51, 27.5F);   // dc_v2, unaligned
  r[83] = 0xF0;              // NXR_2
  r[87] = 241;               // NXR_7, not NXR_6
  r[82] = 240;               // NXR_1 is set by 3 only
  const unsigned char stamp[7] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x00};
  std::memcpy(r.data() + 1634, stamp, 7);

  const auto d = ryvhost::decode(*nxr, r);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->stamp, 0x060504030201);
  ASSERT_EQ(d->signals.size(), 11U);
  EXPECT_EQ(d->signals[0], 220.5F);
  EXPECT_EQ(d->signals[9], 54.25F);
  EXPECT_EQ(d->signals[10], 27.5F);
  std::vector<std::string> set;
  for (const auto* s : d->status_set) set.emplace_back(s->key);
  EXPECT_EQ(set, (std::vector<std::string>{"NXR_2", "NXR_7"}));

  r.pop_back();
  EXPECT_FALSE(ryvhost::decode(*nxr, r));
}

}  // namespace
