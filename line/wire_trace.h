// A wire trace for people: one line per frame on the line, so a field
// engineer can see what was sent and received and how it was judged.
//
//   > ok                    7E 32 30 30 31 ... 0D  |~20012A410000FDA5.|
//
// The direction mark ('>' sent, '<' received), the decode result, every
// byte in hex and the bytes as text (non-printable ones as '.'). The host
// program prints these from HostServices::wire_frame.
#pragma once

#include <cstddef>
#include <string>

namespace ryv {

std::string format_wire_frame(char direction, const unsigned char* bytes, std::size_t n,
                              const std::string& result);

}  // namespace ryv
