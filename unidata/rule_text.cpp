/*
 * Turns the texts of rule files and settings into values a device can use. Key and value texts are
 * cut into names and ids, a settings member becomes a limit rule whose numbers pass through
 * float_from_text, and a comparison word becomes a function to call. The two word lookups scan
 * small constant tables and return pointers that stay valid for the whole run.
 */
#include "unidata/rule_text.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>

namespace ryv::unidata {

const char* operator_word(int mode) {
  struct Row {
    int mode;
    const char* word;
  };
  static constexpr Row kWords[] = {{1, "unicom"}, {2, "telecom"}, {3, "mobile"}};
  for (const Row& row : kWords)
    if (row.mode == mode) return row.word;
  return "unicom";
}

std::pair<std::string, std::string> split_at_first(const std::string& text, char sep) {
  const auto at = text.find(sep);
  if (at == std::string::npos) return {text, text};
  return {text.substr(0, at), text.substr(at + 1)};
}

std::string rule_signal_name(const std::string& key, const std::vector<std::string>& whole_names) {
  const std::string* longest = nullptr;
  // The character after the name must be "_" or the end of the key: "dc_v1" fits "dc_v1_hi" but
  // not "dc_v12". When "dc" and "dc_v1" both fit, the longer one wins, whatever their order.
  for (const std::string& name : whole_names)
    if (key.starts_with(name) && (key.size() == name.size() || key[name.size()] == '_') &&
        (longest == nullptr || name.size() > longest->size()))
      longest = &name;
  if (longest != nullptr) return *longest;
  return key.substr(0, key.find('_'));
}

float float_from_text(const std::string& text) {
  // Text without a leading number gives 0. "1e40" fits a double but not a float, so the range is
  // checked before the cast; a NaN fails both comparisons and passes through.
  const double value = std::atof(text.c_str());
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax) return std::numeric_limits<float>::infinity();
  if (value < -kMax) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

std::optional<LimitRule> read_limit_rule(const Json::Value& entry, const std::string& id,
                                         const LimitRow& row) {
  // All three members are checked for null before one is rendered, so an incomplete limit is
  // skipped even if another member is an array, on which asString would throw.
  if (entry[row.value_key].isNull() || entry[row.recover_key].isNull() ||
      entry[row.level_key].isNull())
    return std::nullopt;
  const std::string value = entry[row.value_key].asString();
  if (value.empty()) return std::nullopt;
  const std::string recover = entry[row.recover_key].asString();
  if (recover.empty()) return std::nullopt;
  const std::string level = entry[row.level_key].asString();
  if (level.empty()) return std::nullopt;
  return LimitRule(id + row.suffix, float_from_text(value), float_from_text(recover), false,
                   std::atoi(level.c_str()));
}

// The writer is made once per thread: making one costs more than the writing.
std::string_view json_stream_text(const Json::Value& value) {
  thread_local const std::unique_ptr<Json::StreamWriter> writer(
      Json::StreamWriterBuilder().newStreamWriter());
  thread_local std::ostringstream out;
  // Empties the buffer kept from the previous call; without this the new text would be appended to
  // the old.
  out.str(std::string());
  writer->write(value, &out);
  return out.view();
}

namespace {

constexpr ValueComparison kValueComparisons[] = {
    {"upper", [](const Json::Value& v, const Json::Value& l) { return v > l; }},
    {"lower", [](const Json::Value& v, const Json::Value& l) { return v < l; }},
    {"equal", [](const Json::Value& v, const Json::Value& l) { return v == l; }},
    {"notequal", [](const Json::Value& v, const Json::Value& l) { return v != l; }},
};

}  // namespace

const ValueComparison* find_value_comparison(std::string_view word) {
  for (const ValueComparison& c : kValueComparisons)
    if (c.word == word) return &c;
  return nullptr;
}

}  // namespace ryv::unidata
