/*
 * Builds one readable line from a frame, gathering the hex and the printable text in the same
 * pass.
 */
#include "line/wire_trace.h"

namespace ryv {

std::string format_wire_frame(char direction, const unsigned char* bytes, std::size_t n,
                              const std::string& result) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line(1, direction);
  line += ' ';
  line += result;
  // Pads short results so that the hex columns line up; a longer one is kept whole.
  if (line.size() < 24) line.resize(24, ' ');
  std::string text;
  for (std::size_t k = 0; k < n; ++k) {
    line += ' ';
    line += kHex[bytes[k] >> 4];
    line += kHex[bytes[k] & 0xF];
    text += bytes[k] >= 0x20 && bytes[k] < 0x7F ? static_cast<char>(bytes[k]) : '.';
  }
  line += "  |" + text + '|';
  return line;
}

}  // namespace ryv
