// The manual's table of transport settings (ryvhost.json(5), TRANSPORT) is
// the code's table, cell for cell: a setting added, renamed, re-ranged or
// re-defaulted in one is wrong in the other until both agree.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/transport_settings.h"
#include "line/serial_port.h"

namespace {

using ryv::transport::SettingKind;
using ryv::transport::TransportSettingRow;

struct ManualRow {
  std::vector<std::string> cells;  // setting, range, default, meaning
};

// The rows of the first table after "# TRANSPORT": each row starts with
// "|  " and each further cell with ":  ", one cell a line.
std::vector<ManualRow> manual_rows(const std::string& page) {
  std::vector<ManualRow> rows;
  std::istringstream in(page.substr(page.find("\n# TRANSPORT\n") + 1));
  std::string line;
  std::getline(in, line);  // the heading
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) break;  // the next section
    if (line.rfind("[[", 0) == 0) in_table = true;
    if (!in_table) continue;
    if (line.rfind("|  ", 0) == 0) {
      rows.push_back({{line.substr(3)}});
    } else if (line.rfind(":  ", 0) == 0 && !rows.empty()) {
      rows.back().cells.push_back(line.substr(3));
    } else if (line.empty() && !rows.empty()) {
      break;
    }
  }
  return rows;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : ", ") + p;
  return text;
}

// The range cell the code's row gives.
std::string range_of(const TransportSettingRow& row) {
  switch (row.kind) {
    case SettingKind::kWholeNumber:
      return std::to_string(row.low) + ".." + std::to_string(row.high);
    case SettingKind::kBaud: {
      std::vector<std::string> rates;
      for (const int rate : ryv::serial::standard_bauds()) rates.push_back(std::to_string(rate));
      return joined(rates);
    }
    case SettingKind::kWord:
    case SettingKind::kPath:
      break;
  }
  return joined(std::vector<std::string>(row.words.begin(), row.words.end()));
}

// The default cell: as written in JSON, a text in quotes.
std::string default_of(const TransportSettingRow& row) {
  const std::string text(row.default_text);
  return row.kind == SettingKind::kWord || row.kind == SettingKind::kPath ? "\"" + text + "\""
                                                                          : text;
}

TEST(TransportManual, TheManualsTableIsTheCodesTable) {
  std::ifstream in(RYV_SITE_CONFIG_MANUAL);
  ASSERT_TRUE(in) << RYV_SITE_CONFIG_MANUAL;
  std::stringstream page;
  page << in.rdbuf();
  const std::vector<ManualRow> manual = manual_rows(page.str());
  const auto code = ryv::transport::transport_setting_rows();
  ASSERT_EQ(manual.size(), code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    const TransportSettingRow& row = code[i];
    SCOPED_TRACE(std::string(row.name));
    ASSERT_EQ(manual[i].cells.size(), 4u);
    EXPECT_EQ(manual[i].cells[0], row.name);
    EXPECT_EQ(manual[i].cells[1], range_of(row));
    EXPECT_EQ(manual[i].cells[2], default_of(row));
    EXPECT_EQ(manual[i].cells[3], row.meaning);
  }
}

}  // namespace
