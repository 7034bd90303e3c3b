// Text for a terminal: display width, cutting and padding of UTF-8, with the
// NXR's own alarm texts, mixed text, cuts inside a wide character, and bytes
// that are not UTF-8 or would command the terminal. Text for JSON, and what
// a configured name may not hold.
#include "ryvhost/base/text_format.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/utf8_oracle.h"

namespace {

using ryvhost::display_width;
using ryvhost::fit_width;
using ryvhost::pad_width;
using ryvhost::text_fault;
using ryvhost::valid_utf8;
using ryvhost::visible_text;

const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kCut = "\xE2\x80\xA6";          // …

struct WidthCase {
  const char* what;
  std::string text;
  std::size_t columns;
};

TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
  const WidthCase cases[] = {
      {"empty", "", 0},
      {"ASCII", "ups-1 link up", 13},
      {"a refusal", "数据已超时", 10},
      {"fullwidth parentheses", "旁路状态（电压或频率）超限", 26},
      {"mixed with digits and blanks", "电池组1 高于上限（电压过高 ）", 29},
      {"Latin letters before Chinese", "UPS整流器故障告警", 17},
      {"a combining acute accent", "e\xCC\x81t\xC3\xA9", 3},
      {"zero width space and joiner",
       "a\xE2\x80\x8B\xE2\x80\x8D"
       "b",
       2},
      {"Hangul syllable", "\xED\x95\x9C", 2},
      {"emoji", "\xF0\x9F\x94\x8B", 2},
      {"Greek and degree sign stay narrow",
       "\xCE\xA9 \xC2\xB0"
       "C",
       4},
      {"a stray continuation byte", "\x80", 1},
      {"a byte never in UTF-8",
       "a\xFF"
       "b",
       3},
      {"a wide character cut short by the end", "\xE4\xB8\xAD\xE4\xB8", 3},
      {"a wide character cut short by ASCII",
       "\xE4\xB8"
       "ab",
       3},
      {"an overlong slash", "\xC0\xAF", 2},
      {"a surrogate", "\xED\xA0\x80", 3},
      {"past U+10FFFF", "\xF4\x90\x80\x80", 4},
      {"controls, each as wide as its escape", "a\tb\nc\x1b[2J\x7F", 18},
      {"a C1 control",
       "\xC2\x9B"
       "2J",
       8},
  };
  for (const WidthCase& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.what;
}

struct FitCase {
  const char* what;
  std::string text;
  std::size_t columns;
  std::string fitted;
};

TEST(FitWidth, CutsWhatIsWiderWithAMarkAndNeverOverruns) {
  const FitCase cases[] = {
      {"ASCII that fits", "ups-1", 10, "ups-1"},
      {"ASCII exactly as wide", "ups-1", 5, "ups-1"},
      {"ASCII one too wide", "ups-1", 4, "ups" + kCut},
      {"Chinese exactly as wide", "数据已超时", 10, "数据已超时"},
      {"Chinese cut between characters", "数据已超时", 9, "数据已超" + kCut},
      {"Chinese cut inside a character", "数据已超时", 8, "数据已" + kCut},
      {"mixed, cut inside a character", "a数据", 4, "a数" + kCut},
      {"an alarm line cut in its second text",
       "  ALARM NXR_5 2A2215E04/1 level 1: 旁路电源线电压过高 / 旁路状态（电压或频率）超限", 70,
       "  ALARM NXR_5 2A2215E04/1 level 1: 旁路电源线电压过高 / 旁路状态（电" + kCut},
      {"no room at all", "abc", 0, ""},
      {"room for the mark only", "数据", 1, kCut},
      {"room for the mark only, narrow text", "abc", 1, kCut},
      {"a combining mark stays with its letter", "e\xCC\x81tat", 2, "e\xCC\x81" + kCut},
      {"invalid bytes replaced, then cut",
       "\xFF\xFE"
       "abc",
       3, kReplacement + kReplacement + kCut},
      {"a character cut short by the end", "中\xE4\xB8", 10, "中" + kReplacement},
      {"an escape sequence disarmed", "\x1b[2Jx", 10, "\\x1b[2Jx"},
      {"a newline disarmed", "a\nb", 5, "a\\nb"},
      {"an escape cut where the columns end", "ab\x1b[2J", 5, "ab\\x" + kCut},
  };
  for (const FitCase& c : cases) {
    const std::string fitted = fit_width(c.text, c.columns);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    EXPECT_LE(display_width(fitted), c.columns) << c.what;
  }
}

// Every cut of the NXR's texts and of broken text, at every width: within
// the width, valid UTF-8 without controls, and marked exactly when
// something was cut.
TEST(FitWidth, EveryCutIsValidUtf8WithinTheWidth) {
  const std::string texts[] = {
      "电池组1 高于上限（电压过高 ）",
      "UPS逆变器故障告警 / 逆变器故障告警",
      "ups-1 数据未就绪 e\xCC\x81",
      "\xE4\xB8\xAD\xE4\xB8"
      "a\xFF\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\x1b",
  };
  for (const std::string& text : texts) {
    const std::size_t full = display_width(text);
    for (std::size_t columns = 0; columns <= full + 1; ++columns) {
      const std::string fitted = fit_width(text, columns);
      EXPECT_LE(display_width(fitted), columns) << text << " in " << columns;
      EXPECT_TRUE(ryv::testing::safe_for_a_terminal(fitted)) << text << " in " << columns;
      const bool cut = fitted.size() >= kCut.size() &&
                       fitted.compare(fitted.size() - kCut.size(), kCut.size(), kCut) == 0;
      EXPECT_EQ(cut, columns > 0 && columns < full) << text << " in " << columns;
      // Never shorter than it need be: at most the one column of a straddling
      // wide character goes.
      if (columns > 0) {
        EXPECT_GE(display_width(fitted) + 1, std::min(columns, full));
      }
    }
  }
}

TEST(PadWidth, PadsByColumnsAndKeepsWiderTextWhole) {
  const FitCase cases[] = {
      {"a refusal in a 12-column cell", "数据已超时", 12, "数据已超时  "},
      {"a Chinese unit name", "二号UPS", 16, "二号UPS         "},
      {"ASCII", "nxr", 6, "nxr   "},
      {"wider text stays whole", "ups-1", 3, "ups-1"},
      {"a control escaped, then padded", "\x1b", 6, "\\x1b  "},
  };
  for (const FitCase& c : cases) EXPECT_EQ(pad_width(c.text, c.columns), c.fitted) << c.what;
}

// Text for a terminal or the journal: a control character never reaches it
// as it is (no escape sequence, no line of its own), whatever the bytes.
TEST(VisibleText, ShowsControlsAsEscapesAndBrokenBytesAsReplacements) {
  const FitCase cases[] = {
      {"plain text stays", "ups-1 输出电源中断告警 é", 0, "ups-1 输出电源中断告警 é"},
      {"a forged log line", "x\nryvhost: ups-2 (data id 2): stopped", 0,
       "x\\nryvhost: ups-2 (data id 2): stopped"},
      {"a carriage return, a tab", "a\rb\tc", 0, "a\\rb\\tc"},
      {"an escape sequence", "\x1b]0;title\x07\x1b[2J", 0, "\\x1b]0;title\\x07\\x1b[2J"},
      {"a zero byte and DEL", std::string("a\0b\x7F", 4), 0, "a\\x00b\\x7f"},
      {"C1 controls", "\xC2\x85x\xC2\x9B", 0, "\\u0085x\\u009b"},
      {"broken bytes", "a\xFF\xE4\xB8", 0, "a" + kReplacement + kReplacement},
      {"a backslash stays", "C:\\ups", 0, "C:\\ups"},
  };
  for (const FitCase& c : cases) {
    const std::string shown = visible_text(c.text);
    EXPECT_EQ(shown, c.fitted) << c.what;
    EXPECT_TRUE(ryv::testing::safe_for_a_terminal(shown)) << c.what;
    EXPECT_EQ(display_width(c.text), display_width(shown)) << c.what;
  }
}

// Every byte value alone and after a lead byte: what JSON and the terminal
// get is valid UTF-8 by the C library's converter, and valid text is left
// as it is.
TEST(ValidUtf8, ReplacesEveryBrokenSequenceAndKeepsValidText) {
  for (int a = 0; a < 256; ++a) {
    for (const int lead : {-1, 0xC3, 0xE4, 0xED, 0xF0, 0xF4}) {
      std::string text = "x";
      if (lead >= 0) text += static_cast<char>(lead);
      text += static_cast<char>(a);
      text += "\xE4\xB8\xAD";
      const std::string valid = valid_utf8(text);
      EXPECT_TRUE(ryv::testing::utf8_code_points(valid)) << a << " after " << lead;
      if (ryv::testing::utf8_code_points(text)) {
        EXPECT_EQ(valid, text) << a << " after " << lead;
      }
      EXPECT_EQ(valid.substr(valid.size() - 3), "\xE4\xB8\xAD") << "the next character was lost";
      EXPECT_TRUE(ryv::testing::safe_for_a_terminal(visible_text(text))) << a << " after " << lead;
    }
  }
  EXPECT_EQ(valid_utf8("a\xE4\xB8"
                       "b\xF0\x9F\x94"),
            "a" + kReplacement + "b" + kReplacement);
  EXPECT_EQ(valid_utf8("\xC0\xAF"), kReplacement + kReplacement) << "an overlong form";
  EXPECT_EQ(valid_utf8("\xED\xA0\x80"), kReplacement + kReplacement + kReplacement)
      << "a surrogate";
}

// The JSON writers give valid UTF-8 for texts that are not, and keep
// controls as JSON's own escapes.
TEST(JsonText, IsValidUtf8WhateverTheTextsHold) {
  Json::Value v;
  v["first_text"] = std::string("\xE8\xBE\x93\xE5\x87\xBA\xFF\xE4\xB8 x\x1b\n");
  v["unit"] = "二号UPS";
  for (const std::string& json : {ryvhost::json_line(v), ryvhost::indented_json(v)}) {
    EXPECT_TRUE(ryv::testing::utf8_code_points(json)) << json;
    EXPECT_NE(json.find("\"输出" + kReplacement + kReplacement + " x\\u001b\\n\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("二号UPS"), std::string::npos) << json;
  }
  std::ostringstream streamed;
  ryvhost::one_line_json_writer()->write(v, &streamed);
  EXPECT_EQ(streamed.str(), ryvhost::json_line(v));
}

struct FaultCase {
  const char* what;
  std::string text;
  std::optional<std::size_t> offset;  // none: no fault
  const char* names;
};

TEST(TextFault, NamesTheFirstCharacterANameMayNotHoldAndItsByteOffset) {
  const FaultCase cases[] = {
      {"ASCII", "ups-1", std::nullopt, ""},
      {"Chinese", "二号UPS机房", std::nullopt, ""},
      {"accents, emoji, the last characters before the noncharacters",
       "é\xF0\x9F\x94\x8B\xEF\xB7\x8F\xEF\xBF\xBD", std::nullopt, ""},
      {"a byte never in UTF-8", "ab\xFF", 2, "0xFF, a byte that is not valid UTF-8"},
      {"a sequence cut short", "机\xE4\xB8", 3, "0xE4, a byte that is not valid UTF-8"},
      {"an overlong form", "\xC0\xAF", 0, "0xC0, a byte that is not valid UTF-8"},
      {"a surrogate", "a\xED\xA0\x80", 1, "0xED, a byte that is not valid UTF-8"},
      {"a zero byte", std::string("a\0", 2), 1, "U+0000, a control character"},
      {"a bell", "a\x07", 1, "U+0007, a control character"},
      {"a newline", "a\nb", 1, "U+000A, a control character"},
      {"an escape", "\x1b[2J", 0, "U+001B, a control character"},
      {"DEL", "a\x7F", 1, "U+007F, a control character"},
      {"NEL, a C1 control", "机\xC2\x85", 3, "U+0085, a control character"},
      {"the last of C1", "a\xC2\x9F", 1, "U+009F, a control character"},
      {"U+FDD0", "a\xEF\xB7\x90", 1, "U+FDD0, a noncharacter"},
      {"U+FDEF", "\xEF\xB7\xAF", 0, "U+FDEF, a noncharacter"},
      {"U+FFFE", "\xEF\xBF\xBE", 0, "U+FFFE, a noncharacter"},
      {"U+FFFF", "ups\xEF\xBF\xBF", 3, "U+FFFF, a noncharacter"},
      {"U+1FFFF", "\xF0\x9F\xBF\xBF", 0, "U+1FFFF, a noncharacter"},
      {"U+10FFFE", "\xF4\x8F\xBF\xBE", 0, "U+10FFFE, a noncharacter"},
      {"the first fault of two", "a\x01\xFF", 1, "U+0001, a control character"},
  };
  for (const FaultCase& c : cases) {
    const auto fault = text_fault(c.text);
    ASSERT_EQ(fault.has_value(), c.offset.has_value()) << c.what;
    if (!fault) continue;
    EXPECT_EQ(fault->offset, *c.offset) << c.what;
    EXPECT_EQ(fault->what, c.names) << c.what;
  }
}

}  // namespace
