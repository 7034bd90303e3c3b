// Text forms shared by the host's outputs: floats in their shortest exact
// form, bytes as hex, times as local wall-clock text, JSON on one line, text
// made safe for each place it is written (a terminal or the journal, JSON, a
// configured name), and text measured and cut in the columns of a terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "text/nearest_name.h"
#include "text/terminal_text.h"

namespace ryvhost {

// The known name a mistyped one was meant to be, for "did you mean".
using ryv::text::nearest_name;

// The shortest text that reads back as the same float ("220.1", "nan").
std::string float_text(float value);
// The same value as a double that a JSON writer of 9 significant digits
// prints in that shortest form; NaN and infinities become null.
Json::Value float_json(float value);
// Lower-case hex, two characters a byte.
std::string hex_text(const unsigned char* bytes, std::size_t n);
// "2025-03-01 14:05:09" in local time.
std::string local_time_text(std::int64_t unix_seconds);
// "2025-03-01T14:05:09+08:00": RFC 3339 in local time, with its offset.
std::string rfc3339_text(std::int64_t unix_seconds);
// Unix seconds from RFC 3339 ("...Z", "...+08:00", a fraction ignored) or
// from plain decimal seconds; nullopt for anything else.
std::optional<std::int64_t> parse_time(std::string_view text);
// "2025-03-01T14:05:09.123" in local time, for trace lines.
std::string local_time_ms_text(std::int64_t unix_ms);
// JSON is valid UTF-8 whatever the texts in it hold: the writers below give
// U+FFFD for every byte that is not part of a valid character (as
// valid_utf8 does), and keep the rest as it is.
//
// `value` as one line of JSON, without a newline.
std::string json_line(const Json::Value& value);
// `value` as JSON indented by two spaces, without a final newline.
std::string indented_json(const Json::Value& value);
// A writer of one-line JSON.
std::unique_ptr<Json::StreamWriter> one_line_json_writer();

// `text` with U+FFFD in the place of every byte that is not part of a valid
// UTF-8 character; a broken sequence gives one U+FFFD for as many of its
// bytes as were right (its maximal subpart), so that the next character is
// still read as itself.
std::string valid_utf8(std::string_view text);
// Appends valid_utf8(text).
void append_valid_utf8(std::string& out, std::string_view text);

// What a configured name may not hold, as the host finds it first: a byte
// that is not part of valid UTF-8, a control character (C0, DEL, C1) or a
// noncharacter (U+FDD0 to U+FDEF, and the last two of every plane, such as
// U+FFFE and U+FFFF).
struct TextFault {
  std::size_t offset;  // of its first byte
  std::string what;    // "U+0085, a control character"; "0xFF, a byte that is not valid UTF-8"
};
std::optional<TextFault> text_fault(std::string_view text);

// Text for a terminal or the journal. A control character would command the
// terminal (an escape) or begin a line of its own (a newline): it is shown
// as a visible escape instead, \t, \n and \r, \x1b for the others of C0
// and DEL, \u0085 for those of C1; a byte that is not part of a valid
// character is shown as U+FFFD. Everything else stays as it is.
std::string visible_text(std::string_view text);
// Appends visible_text(text).
void append_visible(std::string& out, std::string_view text);

// Text in a terminal's columns, shown as visible_text shows it: measured
// (display_width) and cut (fit_width) as text/terminal_text.h does, which
// the JSON reader below the host shares.
using ryv::text::display_width;
using ryv::text::fit_width;
// `text` made fit for a terminal and padded with spaces to at least
// `columns` columns; wider text stays whole.
std::string pad_width(std::string_view text, std::size_t columns);

}  // namespace ryvhost
