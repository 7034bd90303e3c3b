// Test fixture: UTF-8 decoded by the C library's converter, apart from the
// host's own decoder (ryvhost/text_format), so that a fault in that one
// shows.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace ryv::testing {

// The code points of `text`; nullopt when it is not valid UTF-8.
inline std::optional<std::u32string> utf8_code_points(const std::string& text) {
  iconv_t cd = ::iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in = text;
  std::vector<char> out(4 * text.size() + 4);
  char* in_at = in.data();
  char* out_at = out.data();
  std::size_t in_left = in.size(), out_left = out.size();
  const bool ok = ::iconv(cd, &in_at, &in_left, &out_at, &out_left) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  if (!ok || in_left != 0) return std::nullopt;
  std::u32string points;
  for (const char* p = out.data(); p + 4 <= out_at; p += 4) {
    const auto byte = [&](int i) {
      return static_cast<char32_t>(static_cast<unsigned char>(p[i]));
    };
    points += byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
  }
  return points;
}

// Whether `text` is valid UTF-8 without a control character (C0, DEL, C1):
// what a terminal may be given as it is.
inline bool safe_for_a_terminal(const std::string& text) {
  const auto points = utf8_code_points(text);
  if (!points) return false;
  for (char32_t c : *points)
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return true;
}

}  // namespace ryv::testing
