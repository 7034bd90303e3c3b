#include "host/transport_settings.h"

#include <algorithm>
#include <string>
#include <vector>

#include "line/serial_port.h"

namespace ryv::transport {

namespace {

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

std::optional<SettingFault> read_value(const TransportSettingRow& row, const Json::Value& value,
                                       Value& out) {
  const std::string path = "transport." + std::string(row.name);
  switch (row.kind) {
    case SettingKind::kWholeNumber:
      if (!value.isIntegral())
        return SettingFault{.path = path, .why = "must be a whole number, not " + shown(value)};
      // A whole number past the 64-bit range is out of every range here.
      if (!value.isInt64() || value.asInt64() < row.low || value.asInt64() > row.high)
        return SettingFault{.path = path,
                            .why = shown(value) + " is outside " + std::to_string(row.low) + ".." +
                                   std::to_string(row.high)};
      out.number = static_cast<int>(value.asInt64());
      return std::nullopt;
    case SettingKind::kWord:
      for (std::size_t k = 0; k < row.words.size(); ++k)
        if (value.isString() && value.asString() == row.words[k]) {
          out.word = k;
          return std::nullopt;
        }
      return SettingFault{.path = path,
                          .why = shown(value) + " is not one of " + quoted_words(row.words)};
    case SettingKind::kPath:
      if (!value.isString())
        return SettingFault{.path = path, .why = "must be a path, not " + shown(value)};
      out.path = value.asString();
      return std::nullopt;
    case SettingKind::kBaud: {
      std::string rates;
      for (const int rate : ryv::serial::standard_bauds())
        rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
      if (!value.isIntegral())
        return SettingFault{.path = path, .why = "must be a whole number, not " + shown(value)};
      if (!value.isInt() || !ryv::serial::is_standard_baud(value.asInt()))
        return SettingFault{.path = path, .why = shown(value) + " is not one of " + rates};
      out.number = value.asInt();
      return std::nullopt;
    }
  }
  return std::nullopt;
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

// Every member of `object` not in `known`, as a fault naming the object.
void find_unknown(const Json::Value& object, const std::vector<std::string>& known,
                  const std::string& path, std::vector<SettingFault>& unknown) {
  for (const std::string& name : object.getMemberNames())
    if (std::find(known.begin(), known.end(), name) == known.end())
      unknown.push_back(
          SettingFault{.path = path, .why = "unknown member", .unknown = name, .known = known});
}

// The rows of "transport" itself, or of its "port", in order.
std::optional<SettingFault> read_rows(const Json::Value& object, bool port, TransportRead& out) {
  for (const TransportSettingRow& row : kTransportSettingRows) {
    const std::string name = member_name(row);
    if (of_port(row) != port || !object.isMember(name)) continue;
    Value value;
    if (auto fault = read_value(row, object[name], value)) return fault;
    take_value(row, std::move(value), out);
  }
  return std::nullopt;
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
  if (!document.isObject() || !document.isMember("transport")) return std::nullopt;
  const Json::Value& transport = document["transport"];
  if (!transport.isObject())
    return SettingFault{.path = "transport", .why = "must be an object, not " + shown(transport)};
  if (auto fault = read_rows(transport, false, out)) return fault;
  find_unknown(transport, known_names(false), "transport", unknown);
  const std::string port_name(kPort);
  if (!transport.isMember(port_name)) return std::nullopt;

  const Json::Value& port = transport[port_name];
  if (!port.isObject())
    return SettingFault{.path = "transport." + port_name,
                        .why = "must be an object, not " + shown(port)};
  find_unknown(port, known_names(true), "transport." + port_name, unknown);
  return read_rows(port, true, out);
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
