// Rule files: the candidate search under ./ini/, the sections each mode
// reads, what stays between calls, and the reader's errors.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/captured_stdout.h"
#include "testing/scratch_dir.h"
#include "unidata/settings_test_device.h"

namespace {

using ryv::testing::CapturedStdout;
using ryv::testing::parse_json;
using ryv::testing::ScratchWorkingDir;
using ryv::testing::SettingsDevice;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using AiTable = std::map<std::string, std::pair<std::string, std::string>>;
using AlarmTable = std::map<std::string, std::string>;

// A device with data id 12 and type "ups" in its own ./ini/ sandbox.
struct Sandbox {
  // Runs InitSetting in `mode` and returns the lines it wrote.
  std::vector<std::string> run(int mode) {
    const CapturedStdout out;
    // The document is a temporary, so the pointer that the probe stores dangles once this line is
    // done. Tests using run may count dev.forwarded but must not follow its pointers.
    dev.InitSetting(parse_json(R"({"appSetting": {"b_mode": )" + std::to_string(mode) + "}}"));
    return out.lines();
  }

  // Declared before dev, so the working directory is switched before the device is made and is
  // restored only after the device is gone.
  ScratchWorkingDir dir;
  SettingsDevice dev{12};
};

// The text covers the forms a rule line may take: a comment line, spaces around "=", a value with
// no comma (out_ia), a name that holds a comma itself (dc_v1) and an alarm rule without a
// comparison word. The signals are not in key order, so a dump in file order would be noticed.
constexpr const char* kRules =
    "; rules of UPS 12\n"
    "[AI]\n"
    "out_ia = 2A2430502\n"
    "in_va=2A2430401,Input voltage A\n"
    "dc_v1=2A2430601,DC bus, first half\n"
    "\n"
    "[ALARM]\n"
    "in_va_hi=2A2430701,upper\n"
    "dc_v1=2A2430801\n";

TEST(RuleFile, CandidatesAreTriedInOrderAndTheFirstPresentIsTaken) {
  const std::vector<std::string> candidates = {
      "./ini/12.yaml",         "./ini/12.ini",         "./ini/ups.yaml",
      "./ini/ups.ini",         "./ini/mobile/12.yaml", "./ini/mobile/12.ini",
      "./ini/mobile/ups.yaml", "./ini/mobile/ups.ini",
  };
  // Only one candidate exists in each pass, and the log must end its search there. With taken = 2,
  // for example, three "test" lines are expected, up to ./ini/ups.yaml, and then the parse line
  // for that file.
  for (std::size_t taken = 0; taken < candidates.size(); ++taken) {
    const std::string& name = candidates[taken];
    SCOPED_TRACE(name);
    Sandbox box;
    box.dir.write(name, "[ALARM]\nin_va_hi=2A2430701,upper\n");

    // Mode 3 makes "mobile" the second folder searched, which matches the last four candidates.
    const std::vector<std::string> lines = box.run(3);

    std::vector<std::string> expected = {"InitSetting 12 b_mode_:3"};
    for (std::size_t k = 0; k <= taken; ++k) expected.push_back("test ini/yaml:" + candidates[k]);
    expected.push_back("parse ini/yaml filename:" + name);
    expected.push_back("AI 12");
    expected.push_back("here 1");
    EXPECT_THAT(lines, ElementsAreArray(expected));
    // A .yaml file ends the search just as an .ini file does, but no rules are read from it, so
    // the alarm table stays empty.
    const bool is_ini = name.ends_with(".ini");
    EXPECT_EQ(box.dev.alarm_rules_.size(), is_ini ? 1U : 0U);
  }
}

TEST(RuleFile, UnicomRunLoadsBothSectionsAndDumpsTheSignalsInKeyOrder) {
  Sandbox box;
  box.dir.write("ini/12.ini", kRules);

  // Values are split at their first comma only, so "DC bus, first half" stays in one piece. out_ia
  // has no comma, and its whole value serves as both parts.
  EXPECT_THAT(box.run(1),
              ElementsAre("InitSetting 12 b_mode_:1", "test ini/yaml:./ini/12.yaml",
                          "test ini/yaml:./ini/12.ini", "parse ini/yaml filename:./ini/12.ini",
                          "AI 12", "first:dc_v1 second:2A2430601 name:DC bus, first half",
                          "first:in_va second:2A2430401 name:Input voltage A",
                          "first:out_ia second:2A2430502 name:2A2430502"));
}

TEST(RuleFile, EachModeReadsItsOwnSections) {
  struct Case {
    int mode;
    AiTable ai;
    AlarmTable alarms;
  };
  // Mode 1 fills both tables and cuts an alarm rule at its first comma, so "2A2430701,upper"
  // becomes "2A2430701". Mode 3 reads only "[ALARM]" and keeps the whole text, whose word after
  // the comma names the comparison. The remaining modes load neither section.
  const Case cases[] = {
      {1,
       {{"dc_v1", {"2A2430601", "DC bus, first half"}},
        {"in_va", {"2A2430401", "Input voltage A"}},
        {"out_ia", {"2A2430502", "2A2430502"}}},
       {{"in_va_hi", "2A2430701"}, {"dc_v1", "2A2430801"}}},
      {3, {}, {{"in_va_hi", "2A2430701,upper"}, {"dc_v1", "2A2430801"}}},
      {2, {}, {}},
      {5, {}, {}},
      {0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Sandbox box;
    box.dir.write("ini/12.ini", kRules);
    const std::vector<std::string> lines = box.run(c.mode);
    // The search and this line do not depend on the mode: they come even where no section is read
    // afterwards.
    EXPECT_THAT(lines, ::testing::Contains("parse ini/yaml filename:./ini/12.ini"));
    EXPECT_EQ(box.dev.ai_signals_, c.ai);
    EXPECT_EQ(box.dev.alarm_rules_, c.alarms);
    EXPECT_EQ(box.dev.forwarded.size(), 1U);
  }
}

TEST(RuleFile, LaterCallsAddAndReplaceButNeverClear) {
  Sandbox box;
  box.dir.write("ini/12.ini",
                "[AI]\nin_va=A1,Input\nout_ia=A2,Output\n[ALARM]\nin_va_hi=A3,upper\n");
  box.run(1);
  box.dir.write("ini/12.ini", "[AI]\nin_va=B1,Input again\n[ALARM]\ndc_v1=B4,lower\n");
  box.run(1);

  // in_va is in both files and takes the second value. out_ia is only in the first file and stays,
  // so a signal dropped from a rule file remains loaded until the device is replaced.
  EXPECT_EQ(box.dev.ai_signals_,
            (AiTable{{"in_va", {"B1", "Input again"}}, {"out_ia", {"A2", "Output"}}}));
  EXPECT_EQ(box.dev.alarm_rules_, (AlarmTable{{"in_va_hi", "A3"}, {"dc_v1", "B4"}}));
}

// A .yaml file wins over the .ini beside it and loads nothing, yet the
// signals already loaded are still dumped.
TEST(RuleFile, YamlIsTakenBeforeIniAndLoadsNothing) {
  Sandbox box;
  box.dir.write("ini/12.ini", "[AI]\nin_va=A1,Input\n[ALARM]\nin_va_hi=A3,upper\n");
  box.run(1);
  box.dir.write("ini/12.ini", "[AI]\nout_ia=A2,Output\n[ALARM]\ndc_v1=B4\n");
  // From here on ./ini/12.yaml is found first, so the rewritten .ini is not reached: neither
  // out_ia nor dc_v1 may show up below.
  box.dir.write("ini/12.yaml", "AI:\n  out_ia: A2,Output\n");

  EXPECT_THAT(box.run(1), ElementsAre("InitSetting 12 b_mode_:1", "test ini/yaml:./ini/12.yaml",
                                      "parse ini/yaml filename:./ini/12.yaml", "AI 12",
                                      "first:in_va second:A1 name:Input"));
  EXPECT_EQ(box.dev.alarm_rules_, (AlarmTable{{"in_va_hi", "A3"}}));
}

// A file the mode reads that cannot be opened or parsed, or that lacks a
// section the mode reads, ends InitSetting with the reader's error before
// the thresholds and the transport; entries of earlier sections stay.
TEST(RuleFile, ReaderErrorsPropagateAndKeepWhatWasLoaded) {
  enum class Outcome { kLoaded, kParseError, kMissingSection };
  struct Case {
    const char* what;
    int mode;
    const char* content;  // nullptr: ./ini/12.ini is a directory
    Outcome outcome;
    std::vector<std::string> ai_keys;
  };
  // The whole file is parsed before a section is used, so a duplicate key inside "[AI]" leaves no
  // signal behind. "[AI]" is then read before "[ALARM]", which is why in_va remains when only the
  // second is missing. A section header without keys counts as a missing section. Modes 0, 2 and 5
  // do not open the file, so broken content or a directory does them no harm.
  const Case cases[] = {
      {"unmatched bracket", 1, "[AI\nin_va=A1,Input\n", Outcome::kParseError, {}},
      {"line without '='", 3, "[ALARM]\nin_va_hi\n", Outcome::kParseError, {}},
      {"duplicate section", 3, "[ALARM]\na=1\n[ALARM]\nb=2\n", Outcome::kParseError, {}},
      {"duplicate key", 1, "[AI]\nin_va=A1\nin_va=A2\n", Outcome::kParseError, {}},
      {"not a file", 1, nullptr, Outcome::kParseError, {}},
      {"no ALARM after AI", 1, "[AI]\nin_va=A1,Input\n", Outcome::kMissingSection, {"in_va"}},
      {"empty ALARM", 1, "[AI]\nin_va=A1,Input\n[ALARM]\n", Outcome::kMissingSection, {"in_va"}},
      {"no AI", 1, "[ALARM]\nin_va_hi=A3,upper\n", Outcome::kMissingSection, {}},
      {"no ALARM", 3, "[AI]\nin_va=A1,Input\n", Outcome::kMissingSection, {}},
      {"unread in mode 2", 2, "[AI\n", Outcome::kLoaded, {}},
      {"unread in mode 5", 5, "[AI\n", Outcome::kLoaded, {}},
      {"unread in mode 0", 0, nullptr, Outcome::kLoaded, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sandbox box;
    // The directory passes the search, because the name exists, and fails only when it is opened
    // for reading.
    if (c.content != nullptr)
      box.dir.write("ini/12.ini", c.content);
    else
      box.dir.make_dir("ini/12.ini");
    const CapturedStdout out;

    Outcome outcome = Outcome::kLoaded;
    // The two error types are siblings under ptree_error, so the order of the handlers does not
    // matter. An error of another type leaves the test body and fails the test.
    try {
      box.dev.InitSetting(
          parse_json(R"({"appSetting": {"b_mode": )" + std::to_string(c.mode) + "}}"));
    } catch (const boost::property_tree::ini_parser_error&) {
      outcome = Outcome::kParseError;
    } catch (const boost::property_tree::ptree_bad_path&) {
      outcome = Outcome::kMissingSection;
    }

    EXPECT_EQ(outcome, c.outcome);
    std::vector<std::string> ai_keys;
    for (const auto& [key, rule] : box.dev.ai_signals_) ai_keys.push_back(key);
    EXPECT_EQ(ai_keys, c.ai_keys);
    // This holds for each row: the failing ones stop before an alarm rule is stored, and the
    // loaded ones run in modes that read none.
    EXPECT_THAT(box.dev.alarm_rules_, IsEmpty());
    const bool failed = c.outcome != Outcome::kLoaded;
    // "AI 12" is written only after the sections have been read. On an error the parse line is
    // therefore the last one, even if signals were already loaded.
    EXPECT_EQ(out.lines().back(), failed ? "parse ini/yaml filename:./ini/12.ini" : "AI 12");
    EXPECT_EQ(box.dev.forwarded.size(), failed ? 0U : 1U);
  }
}

}  // namespace
