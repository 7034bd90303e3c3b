// Signal queries: the refusals in their order, the freshness boundary and
// every name read from its own bytes of the record.
#include <cstddef>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

#include "line/le_bytes.h"
#include "nxr/nxr.h"

namespace {

using boost::posix_time::second_clock;
using boost::posix_time::seconds;

struct Field {
  const char* name;
  std::size_t offset;
  float value;
};

// Distinct values, so a name that reads its neighbour's field shows.
constexpr Field kFields[] = {
    {"in_va", 4, 221.5F},    {"in_vb", 8, 219.25F},  {"in_vc", 12, 220.0F}, {"out_va", 16, 230.5F},
    {"out_vb", 20, 229.75F}, {"out_vc", 24, 231.0F}, {"out_ia", 28, 12.5F}, {"out_ib", 32, 13.25F},
    {"out_ic", 36, 11.75F},  {"dc_v", 40, 432.5F},   {"dc_v2", 51, 2.5F},
};

// What a query gave: "=<value>" or the refusal's text.
std::string outcome(const VDeviceInterface& dev, const std::string& name, unsigned int index = 0) {
  try {
    return "=" + std::to_string(dev.Get_Value(index, name));
  } catch (const std::out_of_range& e) {
    return e.what();
  }
}

class SignalQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsigned char* record = dev.record_bytes();
    for (std::size_t i = 4; i < 55; ++i) record[i] = 0x7F;  // nothing reads as one of the values
    for (const Field& f : kFields)
      if (f.offset != 51) ryv::put_le_float(record + f.offset, f.value);
    // 2.5F is 0x40200000, least significant byte first.
    const unsigned char dc_v2[] = {0x00, 0x00, 0x20, 0x40};
    std::memcpy(record + 51, dc_v2, sizeof dc_v2);
    dev.data_ready = true;
    dev.round_time = second_clock::local_time();
  }

  // The query with round_time `age` seconds before now, repeated when the
  // clock's second changed meanwhile, so the age is exactly `age`.
  std::string outcome_at_age(long age, const std::string& name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto now = second_clock::local_time();
      dev.round_time = now - seconds(age);
      std::string result = outcome(dev, name);
      if (second_clock::local_time() == now) return result;
    }
    ADD_FAILURE() << "the clock's second changed in every attempt";
    return {};
  }

  NXR dev;
};

TEST_F(SignalQueryTest, EveryNameReadsItsOwnFieldWhateverTheIndex) {
  for (const Field& f : kFields)
    for (unsigned int index : {0U, 1U, 42U, std::numeric_limits<unsigned int>::max()})
      EXPECT_EQ(outcome(dev, f.name, index), "=" + std::to_string(f.value))
          << f.name << " " << index;
}

TEST_F(SignalQueryTest, NameMustMatchATableNameWhole) {
  const std::string names[] = {"IN_VA",
                               "In_va",
                               "in_va ",
                               " in_va",
                               "in_vax",
                               "dc_v3",
                               "dc_",
                               "",
                               "dc_v2 ",
                               "DC_V2",
                               std::string("in_va\0", 6)};
  for (const std::string& name : names) EXPECT_EQ(outcome(dev, name), "不支持变量") << name;
}

TEST_F(SignalQueryTest, AgeDecidesBeforeTheName) {
  struct Case {
    long age;
    const char* name;
    const char* expected;  // nullptr: the value
  };
  const Case cases[] = {
      {0, "in_va", nullptr},          {60, "dc_v2", nullptr},        {61, "dc_v2", "数据已超时"},
      {86400, "in_va", "数据已超时"}, {-1, "in_va", nullptr},        {-86400, "out_ic", nullptr},
      {60, "no_such", "不支持变量"},  {61, "no_such", "数据已超时"},
  };
  for (const Case& c : cases) {
    std::string expected = c.expected != nullptr ? c.expected : "";
    for (const Field& f : kFields)
      if (c.expected == nullptr && std::string(f.name) == c.name)
        expected = "=" + std::to_string(f.value);
    EXPECT_EQ(outcome_at_age(c.age, c.name), expected) << c.age << " " << c.name;
  }
}

TEST_F(SignalQueryTest, NoCompletedRoundRefusesEveryQueryFirst) {
  dev.data_ready = false;
  for (const char* name : {"in_va", "dc_v2", "no_such", ""}) {
    dev.round_time = second_clock::local_time();
    EXPECT_EQ(outcome(dev, name), "数据未就绪") << name;
    dev.round_time = second_clock::local_time() - seconds(3600);
    EXPECT_EQ(outcome(dev, name), "数据未就绪") << name;
  }
}

TEST_F(SignalQueryTest, HostInterfaceAlonePromisesNoData) {
  // The device is ready and fresh, and the name is one of its own.
  try {
    static_cast<void>(dev.VDeviceInterface::Get_Value(0, "in_va"));
    ADD_FAILURE() << "answered";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
}

}  // namespace
