// The serial transport's settings: the member "transport" of a device's
// settings document.
//
// Owns the one table of those settings (kTransportSettingRows, read through
// transport_setting_rows()): each setting's name, range or words, default
// and meaning. The reader here takes its ranges, words and defaults from
// it, Settings its defaults, and the manual's table
// (docs/man/ryvhost.json.5.scd, TRANSPORT) is checked against it. Used by
// PMBusProtocol, whose InitSetting() and check_settings() read a document
// with read_transport(), and through check_settings() by the host, which
// checks its units' settings before any unit starts.
//
// A missing "transport" means all defaults. The port's members name the
// device's port_path, baud_rate and parity; one left out leaves its
// attribute as it is (a new device's are the defaults in the table).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "line/line.h"

namespace ryv::transport {

enum class SettingKind : std::uint8_t {
  kWholeNumber,  // from low to high, both taken
  kWord,         // one of words
  kPath,         // any text
  kBaud,         // one of the serial port's standard rates (ryv::serial::standard_bauds())
};

// One setting as the manual shows it.
struct TransportSettingRow {
  std::string_view name;  // as under "transport": "retries", "port.baud"
  SettingKind kind;
  int low;   // kWholeNumber: the range; else 0
  int high;  // kWholeNumber: the range; else 0
  // kWord: the words taken, as listed; kPath: the forms understood; else
  // empty.
  std::span<const std::string_view> words;
  std::string_view default_text;  // "1000", "auto"; for port.*, a new device's attribute
  std::string_view meaning;       // one line
};

// Echo's words, in the order of Echo.
inline constexpr std::string_view kEchoWords[] = {"auto", "off"};
// The forms port.device takes: any text is taken, these are understood.
inline constexpr std::string_view kDeviceForms[] = {"path", "tcp://HOST:PORT",
                                                    "rfc2217://HOST:PORT"};
// port.parity's words, in the order of EnumParity.
inline constexpr std::string_view kParityWords[] = {"none", "odd", "even"};

// In the order the reader takes them (a document's first fault is the first
// in this order); the port's members last.
inline constexpr TransportSettingRow kTransportSettingRows[] = {
    {"address", SettingKind::kWholeNumber, 0, 255, {}, "1", "the unit's address (ADR)"},
    {"version",
     SettingKind::kWholeNumber,
     0,
     255,
     {},
     "32",
     "the protocol version byte (VER) sent, 0x20 by default"},
    {"answer_timeout_ms",
     SettingKind::kWholeNumber,
     1,
     60000,
     {},
     "1000",
     "milliseconds for the first byte of an answer"},
    {"gap_timeout_ms",
     SettingKind::kWholeNumber,
     1,
     10000,
     {},
     "100",
     "milliseconds between bytes of an answer"},
    // At 9600 bit/s a character takes about 1 ms, a unit pauses inside an
    // answer for a few characters at most and starts its answer within
    // some tens of milliseconds of the command's end; 100 ms of silence is
    // longer than both, so an answer that was still coming has shown its
    // first bytes by then.
    {"quiet_ms",
     SettingKind::kWholeNumber,
     1,
     10000,
     {},
     "100",
     "milliseconds of silence on the serial line before a repeat"},
    {"retries",
     SettingKind::kWholeNumber,
     0,
     10,
     {},
     "3",
     "repeats of a command before the round is given up"},
    {"echo", SettingKind::kWord, 0, 0, kEchoWords, "auto",
     "auto: a copy of the host's own command that the serial line hands back is dropped"},
    {"port.device", SettingKind::kPath, 0, 0, kDeviceForms, "",
     "the serial device; a serial device server's raw TCP port; one speaking RFC 2217; empty: "
     "no port"},
    {"port.baud",
     SettingKind::kBaud,
     0,
     0,
     {},
     "9600",
     "the serial line's speed in bit/s; absent, the device's own (baud_rate, 9600 for NXR)"},
    {"port.parity", SettingKind::kWord, 0, 0, kParityWords, "none", "the serial line's parity bit"},
};

inline std::span<const TransportSettingRow> transport_setting_rows() {
  return kTransportSettingRows;
}

// The row of `name`; naming no setting fails the build.
consteval const TransportSettingRow& setting_row(std::string_view name) {
  for (const TransportSettingRow& row : kTransportSettingRows)
    if (row.name == name) return row;
  throw "no transport setting of that name";
}

// The default of the whole-number setting `name`.
consteval int whole_number_default(std::string_view name) {
  const TransportSettingRow& row = setting_row(name);
  if (row.kind != SettingKind::kWholeNumber) throw "not a whole number";
  int value = 0;
  for (const char digit : row.default_text) {
    if (digit < '0' || digit > '9') throw "a default that is no whole number";
    value = value * 10 + (digit - '0');
  }
  return value;
}

// Where the default of the word setting `name` stands in its words.
consteval std::size_t word_default(std::string_view name) {
  const TransportSettingRow& row = setting_row(name);
  for (std::size_t k = 0; k < row.words.size(); ++k)
    if (row.words[k] == row.default_text) return k;
  throw "a default that is none of its words";
}

enum class Echo : std::uint8_t { kAuto, kOff };

struct Settings {
  int address = whole_number_default("address");
  int version = whole_number_default("version");
  int answer_timeout_ms = whole_number_default("answer_timeout_ms");
  int gap_timeout_ms = whole_number_default("gap_timeout_ms");
  int quiet_ms = whole_number_default("quiet_ms");
  int retries = whole_number_default("retries");
  Echo echo = static_cast<Echo>(word_default("echo"));
  bool operator==(const Settings&) const = default;
};

// A fault of a settings document's "transport". `path` names the member
// from the document's top ("transport.port.baud"); for an unknown member
// it names the object holding it, `unknown` the member and `known` the
// names that object takes.
struct SettingFault {
  std::string path;
  std::string why;
  std::string unknown;
  std::vector<std::string> known;
};

// What a settings document gives the transport; a port attribute it leaves
// out is absent.
struct TransportRead {
  Settings settings;
  std::optional<std::string> device;
  std::optional<int> baud;
  std::optional<EnumParity> parity;
};

// Reads the document's "transport" into `out`: the first fault of a value
// ends it, and every unknown member goes to `unknown` (an object's own
// before those of the objects in it).
std::optional<SettingFault> read_transport(const Json::Value& document, TransportRead& out,
                                           std::vector<SettingFault>& unknown);

// The first fault of the document's "transport", unknown members included;
// nothing when a device would take it.
std::optional<SettingFault> check_settings(const Json::Value& document);

}  // namespace ryv::transport
