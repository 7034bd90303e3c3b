// Fuzz target: text on its way to the terminal, measured, cut and padded
// by display width (text_format.h), as device refusals, alarm texts and
// configured names reach the live screen.
//
// Input: one byte, the columns (0 to 255), then the text. Beyond what the
// sanitizers catch: what fit_width gives is valid UTF-8 without a control
// character (by the C library's converter), within the columns, the text
// itself in the same width when it fits, and otherwise as much of it as
// fits before the closing "…"; fitting it again changes nothing; pad_width
// gives at least the columns and the text whole.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "ryvhost/base/text_format.h"
#include "testing/utf8_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ryv::fuzz::Input in(data, size);
  const std::size_t columns = in.byte();
  const auto rest = in.bytes(in.remaining());
  const std::string text(rest.begin(), rest.end());
  const std::size_t width = ryvhost::display_width(text);

  const std::string fitted = ryvhost::fit_width(text, columns);
  FUZZ_REQUIRE(ryv::testing::safe_for_a_terminal(fitted));
  const std::size_t fitted_width = ryvhost::display_width(fitted);
  FUZZ_REQUIRE(fitted_width <= columns);
  if (width <= columns) {
    FUZZ_REQUIRE(fitted_width == width);
  } else if (columns > 0) {
    static const std::string kCut = "\xE2\x80\xA6";
    FUZZ_REQUIRE(fitted.size() >= kCut.size() &&
                 fitted.compare(fitted.size() - kCut.size(), kCut.size(), kCut) == 0);
    FUZZ_REQUIRE(fitted_width + 1 >= columns);  // a straddling wide character at most
  }
  FUZZ_REQUIRE(ryvhost::fit_width(fitted, columns) == fitted);

  const std::string padded = ryvhost::pad_width(text, columns);
  FUZZ_REQUIRE(ryv::testing::safe_for_a_terminal(padded));
  FUZZ_REQUIRE(ryvhost::display_width(padded) == (width > columns ? width : columns));
  const std::string whole = ryvhost::fit_width(text, width);
  FUZZ_REQUIRE(padded.compare(0, whole.size(), whole) == 0);
  return 0;
}
