# Writes a C++ source defining ryvhost::dashboard_page() (ryvhost/net/http/dashboard.h)
# with the bytes of the page, so that the host program needs no file beside
# it. The bytes go in as a char array, which holds any content as it is.
#
#   cmake -DIN=<index.html> -DOUT=<file.cpp> -P embed.cmake

cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED IN OR NOT DEFINED OUT)
  message(FATAL_ERROR "usage: cmake -DIN=<page> -DOUT=<source> -P embed.cmake")
endif()

file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
if(digits EQUAL 0)
  message(FATAL_ERROR "${IN} is empty")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes a line keeps the source readable in a diff or a debugger.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")

file(WRITE "${OUT}.tmp" "// Made by ryvhost/net/http/dashboard/embed.cmake from ${IN}; do not edit.
#include \"ryvhost/net/http/dashboard.h\"

namespace ryvhost {
namespace {
const unsigned char kPage[] = {
${bytes}
};
}  // namespace

std::string_view dashboard_page() {
  return {reinterpret_cast<const char*>(kPage), sizeof kPage};
}

}  // namespace ryvhost
")
# Left untouched when equal, so nothing that depends on it rebuilds.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
