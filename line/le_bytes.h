// Little-endian byte helpers for records and frames: values are read and
// written byte by byte, so no pointer is ever cast to a wider type and
// alignment never matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ryv {

// Writes the low `width` bytes of `value` to `out`, least significant first.
inline void put_le(unsigned char* out, std::uint64_t value, std::size_t width) {
  for (std::size_t k = 0; k < width; ++k) out[k] = static_cast<unsigned char>(value >> (8 * k));
}

// Reads `width` bytes (at most 8), least significant first.
inline std::uint64_t get_le(const unsigned char* in, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t k = 0; k < width; ++k) value |= std::uint64_t{in[k]} << (8 * k);
  return value;
}

inline float get_le_float(const unsigned char* in) {
  const auto bits = static_cast<std::uint32_t>(get_le(in, 4));
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void put_le_float(unsigned char* out, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  put_le(out, bits, 4);
}

}  // namespace ryv
