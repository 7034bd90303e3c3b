#include "host/transport_settings.h"

#include <limits>
#include <string>
#include <vector>

#include "jsonread/field.h"
#include "line/serial_port.h"

namespace ryv::transport {

namespace {

using ryv::jsonread::Field;
using ryv::jsonread::FieldError;

static_assert(static_cast<std::size_t>(Echo::kOff) + 1 == std::size(kEchoWords));
static_assert(PARITY_NONE == 0 && PARITY_ODD == 1 && PARITY_EVEN == 2 &&
              std::size(kParityWords) == 3);

// The whole-number settings' places in Settings.
struct WholeNumberField {
  std::string_view name;
  int Settings::*field;
};
constexpr WholeNumberField kWholeNumberFields[] = {
    {"address", &Settings::address},
    {"version", &Settings::version},
    {"answer_timeout_ms", &Settings::answer_timeout_ms},
    {"gap_timeout_ms", &Settings::gap_timeout_ms},
    {"quiet_ms", &Settings::quiet_ms},
    {"retries", &Settings::retries},
};

// The port's settings are the members of the object "port" in "transport".
constexpr std::string_view kPort = "port";

bool of_port(const TransportSettingRow& row) {
  return row.name.size() > kPort.size() && row.name.starts_with(kPort) &&
         row.name[kPort.size()] == '.';
}

// The row's member name in its object: "baud" for "port.baud".
std::string member_name(const TransportSettingRow& row) {
  return std::string(of_port(row) ? row.name.substr(kPort.size() + 1) : row.name);
}

// A value as a message shows it: a scalar as JSON, cut when long; a list or
// an object by its kind.
std::string shown(const Json::Value& value) {
  if (value.isArray()) return "a list";
  if (value.isObject()) return "an object";
  Json::StreamWriterBuilder compact;
  compact["indentation"] = "";
  std::string text = Json::writeString(compact, value);
  constexpr std::size_t kMaxShown = 40;
  if (text.size() > kMaxShown) text = text.substr(0, kMaxShown) + "...";
  return text;
}

std::string quoted_words(std::span<const std::string_view> words) {
  std::string text;
  for (const std::string_view word : words)
    text += (text.empty() ? "\"" : ", \"") + std::string(word) + "\"";
  return text;
}

// A value of `row`, as the document holds it.
struct Value {
  int number = 0;        // kWholeNumber, kBaud
  std::size_t word = 0;  // kWord: its place in the row's words
  std::string path;      // kPath
};

// Reads the value of `row` at `f`; throws FieldError.
Value read_value(const TransportSettingRow& row, const Field& f) {
  Value out;
  const std::string wrong_number = "must be a whole number, not " + shown(f.value());
  switch (row.kind) {
    case SettingKind::kWholeNumber:
      out.number = static_cast<int>(
          f.integer(row.low, row.high,
                    {.wrong_kind = wrong_number,
                     .out_of_range = shown(f.value()) + " is outside " + std::to_string(row.low) +
                                     ".." + std::to_string(row.high)}));
      break;
    case SettingKind::kWord: {
      const std::string none = shown(f.value()) + " is not one of " + quoted_words(row.words);
      out.word = f.choice(std::vector<std::string>(row.words.begin(), row.words.end()),
                          {.wrong_kind = none, .out_of_range = none});
      break;
    }
    case SettingKind::kPath:
      if (!f.value().isString()) f.fail("must be a path, not " + shown(f.value()));
      out.path = f.value().asString();
      break;
    case SettingKind::kBaud: {
      std::string rates;
      for (const int rate : ryv::serial::standard_bauds())
        rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
      const std::string none = shown(f.value()) + " is not one of " + rates;
      const std::int64_t baud = f.integer(0, std::numeric_limits<int>::max(),
                                          {.wrong_kind = wrong_number, .out_of_range = none});
      if (!ryv::serial::is_standard_baud(static_cast<int>(baud))) f.fail(none);
      out.number = static_cast<int>(baud);
      break;
    }
  }
  return out;
}

// Puts the value of `row` where it belongs in `out`.
void take_value(const TransportSettingRow& row, Value value, TransportRead& out) {
  for (const WholeNumberField& place : kWholeNumberFields)
    if (place.name == row.name) {
      out.settings.*place.field = value.number;
      return;
    }
  if (row.name == "echo") out.settings.echo = static_cast<Echo>(value.word);
  if (row.name == "port.device") out.device = std::move(value.path);
  if (row.name == "port.baud") out.baud = value.number;
  if (row.name == "port.parity") out.parity = static_cast<EnumParity>(value.word);
}

// Every member of the object at `f` not in `known`, as a fault naming the
// object.
void find_unknown(const Field& f, const std::vector<std::string>& known,
                  std::vector<SettingFault>& unknown) {
  for (std::string& name : f.unknown_members(known))
    unknown.push_back(SettingFault{
        .path = f.path(), .why = "unknown member", .unknown = std::move(name), .known = known});
}

// The rows of "transport" itself, or of its "port", in order; throws
// FieldError.
void read_rows(const Field& object, bool port, TransportRead& out) {
  for (const TransportSettingRow& row : kTransportSettingRows) {
    const std::string name = member_name(row);
    if (of_port(row) != port || !object.has(name)) continue;
    take_value(row, read_value(row, object[name]), out);
  }
}

// An object's member that must itself be an object; throws FieldError.
void expect_object(const Field& f) {
  if (!f.value().isObject()) f.fail("must be an object, not " + shown(f.value()));
}

// The member names of "transport" itself ("port" last), or of its "port".
std::vector<std::string> known_names(bool port) {
  std::vector<std::string> known;
  for (const TransportSettingRow& row : kTransportSettingRows)
    if (of_port(row) == port) known.push_back(member_name(row));
  if (!port) known.emplace_back(kPort);
  return known;
}

}  // namespace

std::optional<SettingFault> read_transport(const Json::Value& document, TransportRead& out,
                                           std::vector<SettingFault>& unknown) {
  out = TransportRead{};
  const Field root(document, "");
  if (!root.has("transport")) return std::nullopt;
  const Field transport = root["transport"];
  try {
    expect_object(transport);
    read_rows(transport, false, out);
    find_unknown(transport, known_names(false), unknown);
    if (!transport.has(kPort)) return std::nullopt;
    const Field port = transport[kPort];
    expect_object(port);
    find_unknown(port, known_names(true), unknown);
    read_rows(port, true, out);
  } catch (const FieldError& e) {
    return SettingFault{.path = e.path(), .why = e.why()};
  }
  return std::nullopt;
}

std::optional<SettingFault> check_settings(const Json::Value& document) {
  TransportRead read;
  std::vector<SettingFault> unknown;
  const std::optional<SettingFault> fault = read_transport(document, read, unknown);
  // An unknown member found before the fault comes first, as it stands
  // first: the members of an object are looked at before its objects'.
  if (!unknown.empty()) return unknown.front();
  return fault;
}

}  // namespace ryv::transport
