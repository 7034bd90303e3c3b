#include "ryvhost/text_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace ryvhost {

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
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["precision"] = 9;
  builder["precisionType"] = "significant";
  return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
}

}  // namespace ryvhost
