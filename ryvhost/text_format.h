// Text forms shared by the host's outputs: floats in their shortest exact
// form, bytes as hex, times as local wall-clock text, JSON on one line, and
// text measured and cut in the columns of a terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "ryvhost/alarm_event.h"

namespace ryvhost {

// The shortest text that reads back as the same float ("220.1", "nan").
std::string float_text(float value);
// The same value as a double that a JSON writer of 9 significant digits
// prints in that shortest form; NaN and infinities become null.
Json::Value float_json(float value);
// An alarm's key, id, instance, level and both texts, as the JSON API and
// the MQTT messages give them.
Json::Value alarm_json(const AlarmEvent& alarm);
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
// `value` as one line of JSON (UTF-8 kept as it is), without a newline.
std::string json_line(const Json::Value& value);
// A writer of one-line JSON with UTF-8 kept as it is.
std::unique_ptr<Json::StreamWriter> one_line_json_writer();

// Text for a terminal. UTF-8 takes the columns a terminal gives it, by the
// host's own table of Unicode 14 rather than the process locale: East Asian
// wide and fullwidth characters 2, combining marks and invisible format
// characters 0, the rest 1. What a terminal must not be given as it is, a
// byte that is not part of a valid character and a control character (an
// escape would command the terminal, a newline break the layout), is
// written as U+FFFD and takes 1 column.
std::size_t display_width(std::string_view text);
// `text` made fit for a terminal in at most `columns` columns: when wider,
// what fits before a closing "…" (a wide character that would straddle the
// cut goes, which may leave the cut one column short).
std::string fit_width(std::string_view text, std::size_t columns);
// `text` made fit for a terminal and padded with spaces to at least
// `columns` columns; wider text stays whole.
std::string pad_width(std::string_view text, std::size_t columns);

}  // namespace ryvhost
