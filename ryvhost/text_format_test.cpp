// Text for a terminal: display width, cutting and padding of UTF-8, with the
// NXR's own alarm texts, mixed text, cuts inside a wide character, and bytes
// that are not UTF-8 or would command the terminal.
#include "ryvhost/text_format.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "testing/utf8_oracle.h"

namespace {

using ryvhost::display_width;
using ryvhost::fit_width;
using ryvhost::pad_width;

// Spelled out again because the constants in text_format.cpp sit in an unnamed namespace and
// cannot be reached from here.
const std::string kReplacement = "\xEF\xBF\xBD";  // U+FFFD
const std::string kCut = "\xE2\x80\xA6";          // …

struct WidthCase {
  // Printed when the case fails, to tell which row of the table it was.
  const char* what;
  std::string text;
  std::size_t columns;
};

TEST(DisplayWidth, CountsTheColumnsATerminalGives) {
  // Some literals are split in two because a hex escape takes in each hex digit that follows:
  // "\xFF" joined to "b" would be read as one escape. In the broken sequences the count shows how
  // many replacements are due: E4 B8 before "ab" is one plus two letters, while each of the four
  // bytes of F4 90 80 80 is replaced alone.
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
      {"controls", "a\tb\nc\x1b[2J\x7F", 10},
      {"a C1 control",
       "\xC2\x9B"
       "2J",
       3},
  };
  for (const WidthCase& c : cases) EXPECT_EQ(display_width(c.text), c.columns) << c.what;
}

struct FitCase {
  const char* what;
  std::string text;
  // The most columns allowed when cutting, the fewest wanted when padding, as both tests use this
  // struct.
  std::size_t columns;
  std::string fitted;
};

TEST(FitWidth, CutsWhatIsWiderWithAMarkAndNeverOverruns) {
  // The Chinese rows step down by one column. At 10 all five characters fit; at 9 the mark leaves
  // 8, enough for four; at 8 it leaves 7, and the fourth character would straddle the cut, so
  // three stay. In the row with the accent, the limit before the mark is 1: the letter fills it,
  // the accent adds nothing and the next letter is cut.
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
      {"an escape sequence disarmed", "\x1b[2Jx", 10, kReplacement + "[2Jx"},
      {"a newline disarmed", "a\nb", 5, "a" + kReplacement + "b"},
  };
  for (const FitCase& c : cases) {
    const std::string fitted = fit_width(c.text, c.columns);
    EXPECT_EQ(fitted, c.fitted) << c.what;
    // Holds for each row apart from the expected text, so a row with a wrong expectation that
    // overruns its limit is caught too.
    EXPECT_LE(display_width(fitted), c.columns) << c.what;
  }
}

// Every cut of the NXR's texts and of broken text, at every width: within
// the width, valid UTF-8 without controls, and marked exactly when
// something was cut.
TEST(FitWidth, EveryCutIsValidUtf8WithinTheWidth) {
  // The last text strings together a cut-off character, a byte never valid, an overlong form, a
  // surrogate, a value past the end of Unicode and an escape, so the cuts fall between
  // replacements as well.
  const std::string texts[] = {
      "电池组1 高于上限（电压过高 ）",
      "UPS逆变器故障告警 / 逆变器故障告警",
      "ups-1 数据未就绪 e\xCC\x81",
      "\xE4\xB8\xAD\xE4\xB8"
      "a\xFF\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\x1b",
  };
  for (const std::string& text : texts) {
    const std::size_t full = display_width(text);
    // Runs from no room at all to one column more than needed, which covers an exact fit and a
    // spare column.
    for (std::size_t columns = 0; columns <= full + 1; ++columns) {
      const std::string fitted = fit_width(text, columns);
      EXPECT_LE(display_width(fitted), columns) << text << " in " << columns;
      EXPECT_TRUE(ryv::testing::safe_for_a_terminal(fitted)) << text << " in " << columns;
      // A closing mark proves a cut only because none of the texts ends in one itself.
      const bool cut = fitted.size() >= kCut.size() &&
                       fitted.compare(fitted.size() - kCut.size(), kCut.size(), kCut) == 0;
      // With 0 columns the result is empty and has no mark; from the full width on, nothing is
      // cut.
      EXPECT_EQ(cut, columns > 0 && columns < full) << text << " in " << columns;
      // Never shorter than it need be: at most the one column of a straddling
      // wide character goes.
      if (columns > 0) {
        // For ten columns of wide characters and a limit of 8 the result is 7 wide, and 7 + 1
        // still reaches 8. From the full width on, the smaller value is the full width itself.
        EXPECT_GE(display_width(fitted) + 1, std::min(columns, full));
      }
    }
  }
}

TEST(PadWidth, PadsByColumnsAndKeepsWiderTextWhole) {
  // The spaces are counted in columns, not bytes or characters: the unit name has two wide
  // characters and three letters, 7 columns, so 9 spaces bring it to 16. The escape becomes
  // U+FFFD, 1 column, and gets one space.
  const FitCase cases[] = {
      {"a refusal in a 12-column cell", "数据已超时", 12, "数据已超时  "},
      {"a Chinese unit name", "二号UPS", 16, "二号UPS         "},
      {"ASCII", "nxr", 6, "nxr   "},
      {"wider text stays whole", "ups-1", 3, "ups-1"},
      {"a control replaced, then padded", "\x1b", 2, kReplacement + " "},
  };
  // Here the field fitted holds the padded text.
  for (const FitCase& c : cases) EXPECT_EQ(pad_width(c.text, c.columns), c.fitted) << c.what;
}

}  // namespace
