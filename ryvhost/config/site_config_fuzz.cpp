// Fuzz target: the site configuration parser over arbitrary texts.
//
// Only ConfigError may escape, and a configuration it accepts holds what the
// host relies on: at least one unit, names of 1 to 64 characters and data
// ids that are each unique, and absolute paths.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_input.h"
#include "ryvhost/config/site_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ryvhost::SiteConfig site;
  try {
    site = ryvhost::parse_site_config(text, "site.json", "/srv/site");
  } catch (const ryvhost::ConfigError&) {
    return 0;
  }
  FUZZ_REQUIRE(!site.units.empty());
  FUZZ_REQUIRE(site.working_directory.is_absolute() && site.database.is_absolute());
  std::set<std::string> names;
  std::set<std::uint32_t> ids;
  for (const ryvhost::UnitConfig& unit : site.units) {
    // At most 64 characters: UTF-8 lead bytes, continuation bytes aside.
    std::size_t characters = 0;
    for (const unsigned char c : unit.name) characters += (c & 0xC0) != 0x80 ? 1 : 0;
    FUZZ_REQUIRE(!unit.name.empty() && characters <= 64);
    FUZZ_REQUIRE(names.insert(unit.name).second && ids.insert(unit.data_id).second);
    FUZZ_REQUIRE(unit.plugin.is_absolute());
    FUZZ_REQUIRE(unit.settings.isObject());
  }
  return 0;
}
