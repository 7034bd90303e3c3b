// The JSON reader: the message each kind of fault gets, with the member's
// path, and the values it takes.
#include "jsonread/field.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

using ryv::jsonread::Field;
using ryv::jsonread::FieldError;

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
  return value;
}

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

TEST(Field, EveryFaultNamesItsPathAndWhatIsWrong) {
  const std::string cut = "\xE2\x80\xA6";
  // A rule in the transport's own words, as a caller keeps them.
  const auto retries = [](const Field& f) {
    f.integer(0, 10,
              {.wrong_kind = "must be a whole number, not " + f.shown(),
               .out_of_range = f.shown() + " is outside 0..10"});
  };
  const struct {
    const char* what;
    std::string json;
    std::function<void(const Field&)> read;
    std::string message;  // the whole of what()
  } cases[] = {
      // Of the wrong kind.
      {"a number for a text", R"({"name": 5})", [](const Field& f) { f["name"].text(); },
       "name: must be a text"},
      {"a text for a whole number", R"({"n": "3"})", [](const Field& f) { f["n"].integer(0, 9); },
       "n: must be a whole number"},
      {"a fraction for a whole number", R"({"n": 2.5})",
       [](const Field& f) { f["n"].integer(0, 9); }, "n: must be a whole number"},
      {"a text for a number", R"({"x": "1.5"})", [](const Field& f) { f["x"].number(); },
       "x: must be a number"},
      {"a text for true or false", R"({"pace": "yes"})",
       [](const Field& f) { f["pace"].boolean(); }, "pace: must be true or false"},
      {"a number for a word", R"({"line": 1})",
       [](const Field& f) {
         f["line"].choice({"pty", "tcp"});
       },
       "line: must be a text"},
      {"a list for an object", R"({"port": [1]})", [](const Field& f) { f["port"].only({}); },
       "port: must be an object"},
      {"an absent member read", R"({})", [](const Field& f) { f["name"].text(); },
       "name: must be a text"},
      {"a member of a list", R"([1])", [](const Field& f) { f["name"].text(); },
       "name: must be a text"},
      // Out of range.
      {"above the range", R"({"n": 11})", [](const Field& f) { f["n"].integer(0, 10); },
       "n: must be from 0 to 10"},
      {"below it", R"({"n": -1})", [](const Field& f) { f["n"].integer(0, 10); },
       "n: must be from 0 to 10"},
      {"past 64 bits", R"({"n": 18446744073709551615})",
       [](const Field& f) { f["n"].integer(0, 10); }, "n: must be from 0 to 10"},
      {"just past the largest 64-bit integer", R"({"n": 9223372036854775808})",
       [](const Field& f) { f["n"].integer(kInt64Min, kInt64Max); },
       "n: must be from -9223372036854775808 to 9223372036854775807"},
      {"a whole number written as 1e30", R"({"n": 1e30})",
       [](const Field& f) { f["n"].integer(0, 10); }, "n: must be from 0 to 10"},
      {"a number outside its range", R"({"rate": 1.5})",
       [](const Field& f) { f["rate"].number(0, 1); }, "rate: must be from 0 to 1"},
      {"a number outside a range of fractions", R"({"s": 0})",
       [](const Field& f) { f["s"].number(0.5, 1e7); }, "s: must be from 0.5 to 1e+07"},
      {"none of two words", R"({"line": "serial"})",
       [](const Field& f) {
         f["line"].choice({"pty", "tcp"});
       },
       R"(line: must be "pty" or "tcp")"},
      {"none of three words", R"({"parity": "mark"})",
       [](const Field& f) {
         f["parity"].choice({"none", "odd", "even"});
       },
       R"(parity: must be "none", "odd" or "even")"},
      // In the caller's words.
      {"the caller's words for a wrong kind", R"({"retries": "3"})",
       [&](const Field& f) { retries(f["retries"]); },
       R"(retries: must be a whole number, not "3")"},
      {"the caller's words out of range", R"({"retries": 18446744073709551615})",
       [&](const Field& f) { retries(f["retries"]); },
       "retries: 18446744073709551615 is outside 0..10"},
      {"the caller's words for a word", R"({"echo": ["off"]})",
       [](const Field& f) {
         const std::string none = f["echo"].shown() + R"( is not one of "auto", "off")";
         f["echo"].choice({"auto", "off"}, {.wrong_kind = none, .out_of_range = none});
       },
       R"(echo: a list is not one of "auto", "off")"},
      // Unknown and missing members.
      {"a misspelt member", R"({"retrys": 1})",
       [](const Field& f) {
         f.only({"address", "retries"});
       },
       R"("retrys": unknown member (did you mean "retries"?))"},
      {"a member like none known", R"({"colour": "red"})",
       [](const Field& f) {
         f.only({"address", "retries"});
       },
       R"("colour": unknown member)"},
      {"a member that would command the terminal", R"({"\u001b[2J": 1})",
       [](const Field& f) { f.only({"name"}); }, R"("\x1b[2J": unknown member)"},
      {"a long member name, cut", "{\"" + std::string(60, 'a') + "\": 1}",
       [](const Field& f) { f.only({"name"}); },
       "\"" + std::string(47, 'a') + cut + "\": unknown member"},
      {"a missing member", R"({"a": 1})",
       [](const Field& f) {
         f.require({"a", "b"});
       },
       R"(misses "b")"},
      // Nested, through lists.
      {"a nested value", R"({"units": [{}, {"port": {"baud": "fast"}}]})",
       [](const Field& f) { f["units"].at(1)["port"]["baud"].integer(0, 100); },
       "units[1].port.baud: must be a whole number"},
      {"a nested unknown member", R"({"units": [{}, {"port": {"devce": "/dev/ttyS0"}}]})",
       [](const Field& f) {
         f["units"].at(1)["port"].only({"device", "baud"});
       },
       R"(units[1].port."devce": unknown member (did you mean "device"?))"},
      {"an element past the end", R"({"argv": ["a"]})",
       [](const Field& f) { f["argv"].at(3).text(); }, "argv[3]: must be a text"},
  };
  for (const auto& c : cases) {
    const Json::Value doc = parse(c.json);
    try {
      c.read(Field(doc, ""));
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FieldError& e) {
      EXPECT_EQ(e.what(), c.message) << c.what;
    }
  }
}

// A path begun by the caller is carried on; a fault's parts are its path
// and why, for a caller that reports them its own way.
TEST(Field, APathBegunByTheCallerIsCarriedOnAndAFaultSplitsIntoPathAndWhy) {
  const Json::Value doc = parse(R"({"steps": [{"hold_rounds": 0}]})");
  const Field scenario(doc, "units[0].simulator.scenario");
  try {
    scenario["steps"].at(0)["hold_rounds"].integer(1, 1000000);
    ADD_FAILURE() << "accepted";
  } catch (const FieldError& e) {
    EXPECT_STREQ(e.what(),
                 "units[0].simulator.scenario.steps[0].hold_rounds: must be from 1 to "
                 "1000000");
    EXPECT_EQ(e.path(), "units[0].simulator.scenario.steps[0].hold_rounds");
    EXPECT_EQ(e.why(), "must be from 1 to 1000000");
  }
  try {
    Field(doc, "").require({"loop"});
    ADD_FAILURE() << "accepted";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.path(), "");
    EXPECT_EQ(e.why(), "misses \"loop\"");
  }
  const FieldError plain("the configuration must be a JSON object");
  EXPECT_EQ(plain.path(), "");
  EXPECT_EQ(plain.why(), plain.what());
}

TEST(Field, TakesWhatItIsAskedFor) {
  const Json::Value doc = parse(R"({"n": 3.0, "big": -9223372036854775808, "rate": 0.25,
      "line": "tcp", "pace": false, "name": "ups-1", "a\u0000b": 7, "list": [1, 2]})");
  const Field f(doc, "");
  EXPECT_EQ(f["n"].integer(0, 10), 3);  // a zero fraction is whole
  EXPECT_EQ(f["big"].integer(kInt64Min, 0), kInt64Min);
  EXPECT_EQ(f["rate"].number(0, 1), 0.25);
  EXPECT_EQ(f["line"].choice({"pty", "tcp"}), 1U);
  EXPECT_FALSE(f["pace"].boolean());
  EXPECT_EQ(f["name"].text(), "ups-1");
  // A name is the whole name, a zero byte in it too.
  EXPECT_EQ(f[std::string_view("a\0b", 3)].integer(0, 10), 7);
  EXPECT_FALSE(f.has("a"));
  EXPECT_TRUE(f.has("list"));
  EXPECT_EQ(f["list"].at(1).integer(0, 10), 2);
  // Asking a list or a number for members is no fault of the reader's.
  EXPECT_FALSE(f["list"].has("x"));
  EXPECT_TRUE(f["n"]["x"].value().isNull());
  EXPECT_TRUE(f["n"].at(0).value().isNull());
  // What is unknown may be warned of instead of refused.
  EXPECT_EQ(f.unknown_members({"n", "big", "rate", "line", "pace", "name"}),
            (std::vector<std::string>{std::string("a\0b", 3), "list"}));
}

}  // namespace
