// The texts of rules and settings: the plain functions behind
// UniDataDevice's round and settings work, compiled once (rule_text.cpp).
//
// Nothing here keeps state between calls but json_stream_text's writer,
// which is per thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <json/json.h>

// (alarm id, limit value, recover value, active, alarm level)
using LimitRule = std::tuple<std::string, float, float, bool, int>;

namespace ryv::unidata {

// ---- rule files ------------------------------------------------------------

// The word that names an operator mode's rule-file folder under ./ini/.
// Modes without a row of their own search under "unicom".
const char* operator_word(int mode);

// The parts of `text` before and after its first `sep`; with no `sep`, both
// parts are the whole text.
std::pair<std::string, std::string> split_at_first(const std::string& text, char sep);

// ---- "thresholdSetting" ----------------------------------------------------

// atof of a settings text, narrowed to float; beyond float's range it gives
// the infinity of its sign instead of an undefined conversion.
float float_from_text(const std::string& text);

// One limit of a mode-5 member: the names of its three members, the
// suffix that makes its alarm id from the member's "ID", and how people
// read its alarm after the signal's name.
struct LimitRow {
  const char* value_key;
  const char* recover_key;
  const char* level_key;
  const char* suffix;
  const char* gloss;
};

// The four limits, in the order their tables are evaluated.
inline constexpr LimitRow kLimitRows[] = {
    {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", "above its upper limit"},
    {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", "above its second upper limit"},
    {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", "below its lower limit"},
    {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", "below its second lower limit"},
};

// The rule `row` describes in `entry`, for the member whose "ID" is `id`:
// present only when all three members are there with a non-empty text. The
// rule starts inactive. A member without a text form raises the JSON
// library's error.
std::optional<LimitRule> read_limit_rule(const Json::Value& entry, const std::string& id,
                                         const LimitRow& row);

// ---- the mode-3 evaluation -------------------------------------------------

// The signal an "ALARM" rule key names: the longest of `whole_names` that
// the key is, or starts with followed by "_"; with none of them, the key up
// to its first "_" (the whole key when it has none). Names that hold a "_"
// themselves can be named only through `whole_names`.
std::string rule_signal_name(const std::string& key, const std::vector<std::string>& whole_names);

// The JSON library's stream form of a value, exactly as operator<< writes
// it. The view is valid until the next call on the same thread.
std::string_view json_stream_text(const Json::Value& value);

// A comparison word of the "ALARM" rules, with the JSON library's ordering
// (values of different types order by type before value).
struct ValueComparison {
  std::string_view word;
  bool (*holds)(const Json::Value& value, const Json::Value& limit);
};

// The comparison `word` names, or nullptr for a word that names none.
const ValueComparison* find_value_comparison(std::string_view word);

}  // namespace ryv::unidata
