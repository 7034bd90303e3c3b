#include "ryvhost/base/text_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace ryvhost {
namespace {

using ryv::text::append_fitting;
using ryv::text::Glyph;
using ryv::text::kReplacement;
using ryv::text::kUnlimited;
using ryv::text::next_glyph;

bool is_noncharacter(char32_t c) { return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE; }

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

Json::StreamWriterBuilder json_builder(const char* indentation) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = indentation;
  builder["emitUTF8"] = true;
  builder["precision"] = 9;
  builder["precisionType"] = "significant";
  return builder;
}

// The library's writer copies every byte of a text at or above 0x80 as it
// is, valid or not: its output is made valid UTF-8 on the way out.
class ValidJsonWriter : public Json::StreamWriter {
 public:
  explicit ValidJsonWriter(const char* indentation)
      : writer_(json_builder(indentation).newStreamWriter()) {}
  int write(const Json::Value& value, std::ostream* out) override {
    text_.str(std::string());
    const int result = writer_->write(value, &text_);
    const std::string_view written = text_.view();
    if (is_ascii(written))
      *out << written;
    else
      *out << valid_utf8(written);
    return result;
  }

 private:
  std::unique_ptr<Json::StreamWriter> writer_;
  std::ostringstream text_;
};

}  // namespace

std::string float_text(float value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  char buf[32];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, result.ptr);
}

Json::Value float_json(float value) {
  if (!std::isfinite(value)) return Json::nullValue;
  return std::strtod(float_text(value).c_str(), nullptr);
}

std::string hex_text(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

std::string local_time_text(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

std::string rfc3339_text(std::int64_t unix_seconds) {
  const auto t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  // By hand: strftime's %Y does not pad years below 1000 to four digits,
  // and its %z has no colon.
  const long offset_minutes = parts.tm_gmtoff / 60;
  const long shown = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                offset_minutes < 0 ? '-' : '+', shown / 60, shown % 60);
  return buf;
}

std::optional<std::int64_t> parse_time(std::string_view text) {
  const auto all_digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (all_digits(text) && text.size() <= 12) return std::stoll(std::string(text));
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto number = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    const std::string_view part = text.substr(at, n);
    if (!all_digits(part)) return std::nullopt;
    return std::stoi(std::string(part));
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
             minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
      *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
    return std::nullopt;
  std::size_t at = 19;
  if (at < text.size() && text[at] == '.') {
    ++at;
    const std::size_t digits_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits_start) return std::nullopt;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(at);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    const auto oh = number(at + 1, 2), om = number(at + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset = (zone[0] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  std::tm parts{};
  parts.tm_year = *year - 1900;
  parts.tm_mon = *month - 1;
  parts.tm_mday = *day;
  parts.tm_hour = *hour;
  parts.tm_min = *minute;
  parts.tm_sec = *second;
  return static_cast<std::int64_t>(::timegm(&parts)) - offset;
}

std::string local_time_ms_text(std::int64_t unix_ms) {
  const std::int64_t seconds = unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  localtime_r(&t, &parts);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(unix_ms - seconds * 1000));
  return buf;
}

std::unique_ptr<Json::StreamWriter> one_line_json_writer() {
  return std::make_unique<ValidJsonWriter>("");
}

std::string json_line(const Json::Value& value) {
  std::ostringstream out;
  ValidJsonWriter("").write(value, &out);
  return out.str();
}

std::string indented_json(const Json::Value& value) {
  std::ostringstream out;
  ValidJsonWriter("  ").write(value, &out);
  return out.str();
}

void append_valid_utf8(std::string& out, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Glyph g = next_glyph(text.substr(at));
    if (g.kind == Glyph::Kind::broken)
      out += kReplacement;
    else
      out.append(text, at, g.bytes);
    at += g.bytes;
  }
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

std::optional<TextFault> text_fault(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const Glyph g = next_glyph(text.substr(at));
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(g.code));
    if (g.kind == Glyph::Kind::broken) {
      std::snprintf(code, sizeof code, "0x%02X", static_cast<unsigned char>(text[at]));
      return TextFault{at, std::string(code) + ", a byte that is not valid UTF-8"};
    }
    if (g.kind == Glyph::Kind::control)
      return TextFault{at, std::string(code) + ", a control character"};
    if (is_noncharacter(g.code)) return TextFault{at, std::string(code) + ", a noncharacter"};
    at += g.bytes;
  }
  return std::nullopt;
}

void append_visible(std::string& out, std::string_view text) {
  append_fitting(out, text, kUnlimited);
}

std::string visible_text(std::string_view text) {
  std::string out;
  append_visible(out, text);
  return out;
}

std::string pad_width(std::string_view text, std::size_t columns) {
  std::string out;
  const std::size_t used = append_fitting(out, text, kUnlimited);
  if (used < columns) out.append(columns - used, ' ');
  return out;
}

}  // namespace ryvhost
