// Text as a terminal shows it: UTF-8 read a character at a time with the
// columns a terminal gives it, by the table of Unicode 14 rather than the
// process locale (East Asian wide and fullwidth characters 2, combining
// marks and invisible format characters 0, the rest 1); a control
// character shown as a visible escape (\t, \n and \r, \x1b for the others
// of C0 and DEL, \u0085 for those of C1), a column for each of its
// characters; a byte that is not part of a valid character shown as U+FFFD,
// 1 column. Pure functions of the text, at the bottom of the tree, so that
// whatever quotes outside text in a message can show it safely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ryv::text {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The character at the front of a text: the bytes it takes, at least one,
// and its columns as a terminal is shown it. A broken sequence takes as
// many bytes as were right (its maximal subpart), so that the next
// character is still read as itself.
struct Glyph {
  enum class Kind { plain, control, broken };
  std::size_t bytes;
  std::size_t columns;
  Kind kind;
  char32_t code = 0;  // plain and control
};
// REQUIRES: `text` is not empty.
Glyph next_glyph(std::string_view text);

inline constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);
// Appends what a terminal is shown for `text`, character by character, while
// the columns stay within `columns`; an escape is cut where they end. The
// columns appended.
std::size_t append_fitting(std::string& out, std::string_view text, std::size_t columns);

// The columns `text` takes on a terminal.
std::size_t display_width(std::string_view text);
// `text` made fit for a terminal in at most `columns` columns: when wider,
// what fits before a closing "…" (a wide character that would straddle the
// cut goes, which may leave the cut one column short; an escape is cut
// where the columns end).
std::string fit_width(std::string_view text, std::size_t columns);

}  // namespace ryv::text
