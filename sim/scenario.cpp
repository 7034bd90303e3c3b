// Scenarios: what the simulated UPS shows, step by step.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "nxr/nxr_tables.h"
#include "sim/nxr_sim.h"

namespace nxr_sim {
namespace {

using ryv::jsonread::Field;
using ryv::jsonread::FieldError;

constexpr std::int64_t kMaxHoldRounds = 1000000;
constexpr double kMaxHoldSeconds = 1e7;

// The index a table's member names: digits, below `count`.
std::size_t table_index(const Field& entry, const std::string& key, std::size_t count) {
  std::size_t value = 0;
  bool digits = !key.empty() && key.size() <= 3;
  for (char c : key) {
    digits = digits && c >= '0' && c <= '9';
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!digits || value >= count) entry.fail("is not an index 0.." + std::to_string(count - 1));
  return value;
}

template <std::size_t Size>
void hex_entry(const Field& f, std::array<std::uint8_t, Size>& entry) {
  const std::string text = f.value().isString() ? f.value().asString() : std::string("?");
  if (text.size() % 2 != 0 || text.size() > 2 * Size)
    f.fail("must be a hex string of at most " + std::to_string(Size) + " bytes");
  entry.fill(0);
  for (std::size_t k = 0; k < text.size(); k += 2) {
    unsigned byte = 0;
    for (char c : text.substr(k, 2)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) f.fail("holds \"" + std::string(1, c) + "\", not a hex digit");
      byte = byte << 4 | static_cast<unsigned>(digit);
    }
    entry[k / 2] = static_cast<std::uint8_t>(byte);
  }
}

template <std::size_t Entries, std::size_t Size>
void read_table(const Field& step, const char* name,
                std::array<std::array<std::uint8_t, Size>, Entries>& entries) {
  if (!step.has(name)) return;
  const Field table = step[name];
  table.expect_object();
  for (const std::string& key : table.value().getMemberNames())
    hex_entry(table[key], entries[table_index(table[key], key, Entries)]);
}

// The status byte (of the 0x44 answer) a status item reads; NXR_6 and
// NXR_7 read the same one.
std::size_t status_byte_of(const ryv::StatusItem& item) {
  return item.offset - offsetof(NXR_Data_t, block44);
}

std::optional<std::size_t> status_byte_of_key(const std::string& key) {
  for (const ryv::StatusItem& item : kNxrStatusRules)
    if (key == item.key) return status_byte_of(item);
  return std::nullopt;
}

// The byte the member `key` of a step's "status" names.
std::size_t status_byte(const Field& entry, const std::string& key) {
  if (const auto byte = status_byte_of_key(key)) return *byte;
  if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos)
    entry.fail("is neither a status key (such as NXR_2) nor an index 0..99");
  return table_index(entry, key, kStatusBytes);
}

const std::vector<std::string>& signal_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all;
    for (const SignalSlot& slot : kSignals) all.emplace_back(slot.name);
    return all;
  }();
  return names;
}

Step read_step(const Field& f, const State& before) {
  f.only({"hold_rounds", "hold_seconds", "signals", "status", "e1", "e2"});
  Step step{.state = before};
  const bool by_rounds = f.has("hold_rounds");
  if (by_rounds == f.has("hold_seconds"))
    f.fail("needs exactly one of \"hold_rounds\" and \"hold_seconds\"");
  if (by_rounds) {
    step.hold_rounds = static_cast<int>(f["hold_rounds"].integer(1, kMaxHoldRounds));
  } else {
    const Field seconds = f["hold_seconds"];
    step.hold_seconds = seconds.number();
    if (!(step.hold_seconds > 0)) seconds.fail("must be a number above 0");
    if (step.hold_seconds > kMaxHoldSeconds)
      seconds.fail("must be at most " + std::to_string(static_cast<std::int64_t>(kMaxHoldSeconds)));
  }
  if (f.has("signals")) {
    const Field signals = f["signals"];
    signals.only(signal_names());
    for (std::size_t k = 0; k < kSignals.size(); ++k)
      if (signals.has(kSignals[k].name))
        step.state.signals[k] = static_cast<float>(signals[kSignals[k].name].number());
  }
  if (f.has("status")) {
    const Field status = f["status"];
    status.expect_object();
    std::map<std::size_t, std::string> named;  // byte -> the member that set it
    for (const std::string& key : status.value().getMemberNames()) {
      const Field entry = status[key];
      const auto value = static_cast<std::uint8_t>(entry.integer(0, 255));
      const std::size_t at = status_byte(entry, key);
      if (const auto [other, fresh] = named.emplace(at, key); !fresh)
        status.fail(other->second + " and " + key + " are the same byte " + std::to_string(at));
      step.state.status[at] = value;
    }
  }
  read_table(f, "e1", step.state.e1);
  read_table(f, "e2", step.state.e2);
  return step;
}

std::string hex_of(std::size_t size, unsigned seed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t k = 0; k < size; ++k) {
    const unsigned byte = (seed * 37 + static_cast<unsigned>(k) * 11 + 1) & 0xFF;
    text += kHex[byte >> 4];
    text += kHex[byte & 0xF];
  }
  return text;
}

// A float signal to one decimal, as a double that a writer of 9 significant
// digits prints in the float's shortest form (53.8, not 53.799999).
Json::Value tenth(double value) {
  const auto f = static_cast<float>(std::round(value * 10) / 10);
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf - 1, f).ptr;
  *end = '\0';
  return std::strtod(buf, nullptr);
}

constexpr int kBuiltinSteps = 12;

// kBuiltinSteps steps of 2 rounds, looping, with `fill` adding each step's
// readings and tables; status byte 1 (alarm "NXR_2") is 240 from step 4 to
// step 7 (rounds 9 to 16) and 0 otherwise.
template <class Fill>
Json::Value builtin_steps(Fill fill) {
  Json::Value doc;
  doc["loop"] = true;
  Json::Value& steps = doc["steps"];
  for (int k = 0; k < kBuiltinSteps; ++k) {
    Json::Value step;
    step["hold_rounds"] = 2;
    fill(k, step);
    if (k == 0) step["status"][status_name(1)] = 0;
    if (k == 4) step["status"][status_name(1)] = 240;  // alarm "NXR_2" raised ...
    if (k == 8) step["status"][status_name(1)] = 0;    // ... and cleared
    steps.append(step);
  }
  return doc;
}

// A unit as it usually is: each reading near its nominal value, wobbling in
// its last digit, and alarm tables mostly alike entry after entry, as a unit
// answers an index past its history with an empty (all-zero) entry: three
// old events in 0xE1, the rest of it and all of 0xE2 empty.
Json::Value usual_scenario() {
  // In the order of kSignals.
  constexpr double kNominal[kSignals.size()] = {220.1, 219.9, 220.2, 220.0, 220.1, 219.9,
                                                12.4,  13.1,  11.8,  54.1,  27.1};
  constexpr int kWobbleTenths[] = {0, 1, -1};
  constexpr unsigned kOldEvents = 3;
  return builtin_steps([&](int k, Json::Value& step) {
    for (std::size_t s = 0; s < kSignals.size(); ++s)
      step["signals"][kSignals[s].name] =
          tenth(kNominal[s] + 0.1 * kWobbleTenths[(static_cast<std::size_t>(k) + s) % 3]);
    if (k == 0)
      for (unsigned e = 0; e < kOldEvents; ++e)
        step["e1"][std::to_string(e)] = hex_of(kNxrE1EntrySize, e);
  });
}

// Voltages and currents drifting from step to step, and every table entry
// different from every other, so that an answer stored in the wrong place
// shows.
Json::Value distinct_scenario() {
  constexpr double kPi = 3.14159265358979323846;
  return builtin_steps([&](int k, Json::Value& step) {
    const double wave = std::sin(2 * kPi * k / kBuiltinSteps);
    const double load = 0.5 + 0.5 * std::cos(2 * kPi * k / kBuiltinSteps);
    Json::Value& signals = step["signals"];
    const double phase[3] = {0, 0.3, -0.2};
    const char* inputs[3] = {"in_va", "in_vb", "in_vc"};
    const char* outputs[3] = {"out_va", "out_vb", "out_vc"};
    const char* currents[3] = {"out_ia", "out_ib", "out_ic"};
    for (int p = 0; p < 3; ++p) {
      signals[inputs[p]] = tenth(220 + 4 * wave + phase[p]);
      signals[outputs[p]] = tenth(220 + 0.5 * wave - phase[p]);
      signals[currents[p]] = tenth(10 + 6 * load + p);
    }
    signals["dc_v"] = tenth(54.2 - 0.4 * load);
    signals["dc_v2"] = tenth(27.1 - 0.2 * load);
    if (k == 0) {
      for (unsigned e = 0; e < kNxrE1Entries; ++e)
        step["e1"][std::to_string(e)] = hex_of(kNxrE1EntrySize, e);
      for (unsigned e = 0; e < kNxrE2Entries; ++e)
        step["e2"][std::to_string(e)] = hex_of(kNxrE2EntrySize, 100 + e);
    }
  });
}

constexpr BuiltinScenario kBuiltins[] = {
    {"usual",
     "a unit as it usually is: readings steady near nominal, three old events in table 0xE1, "
     "every other table entry empty",
     usual_scenario},
    {"distinct", "readings drifting, every table entry different from every other",
     distinct_scenario},
};

}  // namespace

Scenario read_scenario(const Field& doc) {
  const Field steps = doc["steps"];
  if (!steps.value().isArray() || steps.value().empty())
    doc.fail("needs \"steps\", a list of at least one step");
  doc.only({"loop", "steps"});
  Scenario scenario;
  if (doc.has("loop")) scenario.loop = doc["loop"].boolean();
  State state;
  for (Json::ArrayIndex k = 0; k < steps.value().size(); ++k) {
    scenario.steps.push_back(read_step(steps.at(k), state));
    state = scenario.steps.back().state;
  }
  return scenario;
}

Scenario parse_scenario(const Json::Value& doc) {
  try {
    return read_scenario(Field(doc, ""));
  } catch (const FieldError& e) {
    throw ScenarioError(e.path().empty() ? "scenario: " + e.why()
                                         : std::string("scenario ") + e.what());
  }
}

Scenario load_scenario(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ScenarioError("scenario " + path + ": cannot be read");
  Json::CharReaderBuilder builder;
  Json::Value doc;
  std::string errors;
  bool parsed = false;
  try {
    parsed = Json::parseFromStream(builder, in, &doc, &errors);
  } catch (const Json::Exception& e) {
    errors = e.what();  // nesting past the reader's depth limit throws instead of failing
  }
  if (!parsed) throw ScenarioError("scenario " + path + ": not JSON: " + errors);
  return parse_scenario(doc);
}

std::span<const BuiltinScenario> builtin_scenarios() { return kBuiltins; }

Json::Value builtin_scenario_json(std::string_view name) {
  for (const BuiltinScenario& builtin : kBuiltins)
    if (name == builtin.name) return builtin.json();
  throw ScenarioError("scenario \"" + std::string(name) +
                      "\": no such built-in scenario (built-in: " + builtin_scenario_names() + ")");
}

std::string builtin_scenario_names() {
  std::string names;
  for (const BuiltinScenario& builtin : kBuiltins)
    names += std::string(names.empty() ? "" : ", ") + builtin.name;
  return names;
}

Json::Value default_scenario_json() { return kBuiltins[0].json(); }

std::string status_name(std::size_t byte) {
  for (const ryv::StatusItem& item : kNxrStatusRules)
    if (status_byte_of(item) == byte) return item.key;
  return std::to_string(byte);
}

std::string scenario_text(const Json::Value& doc) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["precision"] = 9;  // a float's shortest form has at most 9 digits
  builder["precisionType"] = "significant";
  return Json::writeString(builder, doc) + "\n";
}

ScenarioPlayer::ScenarioPlayer(Scenario scenario) : scenario_(std::move(scenario)) {}

void ScenarioPlayer::next_step(Clock::time_point now) {
  if (index_ + 1 < scenario_.steps.size()) {
    ++index_;
  } else if (scenario_.loop) {
    index_ = 0;
  } else {
    return;  // the last step holds
  }
  rounds_in_step_ = 0;
  step_started_ = now;
}

void ScenarioPlayer::advance(Clock::time_point now) {
  if (!step_started_) step_started_ = now;
  // Steps end on their own schedule, however late the next command comes.
  for (std::size_t guard = 0; guard <= scenario_.steps.size(); ++guard) {
    const Step& step = scenario_.steps[index_];
    if (step.hold_seconds <= 0) return;
    const auto end = *step_started_ + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(step.hold_seconds));
    if (now < end) return;
    const std::size_t before = index_;
    next_step(end);
    if (index_ == before && !scenario_.loop) return;
  }
}

void ScenarioPlayer::round_started(Clock::time_point now) {
  advance(now);
  const Step& step = scenario_.steps[index_];
  if (step.hold_rounds > 0 && rounds_in_step_ == step.hold_rounds) next_step(now);
  ++rounds_in_step_;
}

}  // namespace nxr_sim
