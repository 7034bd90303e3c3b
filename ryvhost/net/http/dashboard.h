// The live dashboard page that the host serves at "/": the one
// self-contained HTML document ryvhost/net/http/dashboard/index.html, compiled into
// the library at build time (ryvhost/net/http/dashboard/embed.cmake), so that the
// program needs no file beside it.
#pragma once

#include <string_view>

namespace ryvhost {

// The page's bytes (UTF-8 HTML), valid for the program's life.
std::string_view dashboard_page();

}  // namespace ryvhost
