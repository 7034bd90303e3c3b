/*
 * Turns wire records into lines of JSON text and reads a whole log of such lines back. Writing
 * builds the text by hand in a fixed member order; reading takes one line at a time from the
 * stream, has the JSON library parse it, then checks each member before it enters the record. The
 * first problem found throws a WireLogError with the line's number, so a caller gets all the
 * records or none. The reader also remembers the last time seen for each unit, which is the only
 * check that spans lines.
 */
#include "line/wire_log.h"

#include <cstdio>
#include <map>
#include <memory>

#include <json/json.h>

namespace ryv::line {

namespace {

// No record comes near this: the longest frame is 4113 bytes, 8226 in hex.
constexpr std::size_t kMaxLine = 64 * 1024;

// Takes both cases, though the writer emits upper case only. A character that is not hex gives -1,
// which the caller must test before it combines two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The JSON string of `text`, quoted; the host's unit names are plain
// text, but a quote or a control character must not break the line.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, the bytes of UTF-8 text would be negative and pass for control
    // characters without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The reference points into `object`, so it must not outlive it.
const Json::Value& member(const Json::Value& object, const char* name, std::size_t line) {
  if (!object.isMember(name)) throw WireLogError(line, std::string("no \"") + name + "\"");
  return object[name];
}

std::string text_member(const Json::Value& object, const char* name, std::size_t line) {
  const Json::Value& value = member(object, name, line);
  // The type is tested first because asString() would turn a number into text instead of refusing
  // it.
  if (!value.isString() || value.asString().empty())
    throw WireLogError(line, std::string("\"") + name + "\" must be a text that is not empty");
  return value.asString();
}

// Needs the record's bytes and t_us filled in already, as the parts are checked against both. With
// 20 bytes and t_us 9, [[0,5],[13,9]] passes; a second offset of 0 or 20 is refused.
std::vector<WireRecord::Part> parse_parts(const Json::Value& parts, const WireRecord& record,
                                          std::size_t line) {
  // Throws every time, so the code after a call to it may rely on the condition it checked.
  const auto refuse = [line](const char* why) {
    throw WireLogError(line, std::string("\"parts\" ") + why);
  };
  if (!parts.isArray() || parts.size() < 2) refuse("must list two reads or more");
  std::vector<WireRecord::Part> out;
  for (const Json::Value& part : parts) {
    if (!part.isArray() || part.size() != 2 || !part[0].isUInt64() || !part[1].isInt64())
      refuse("must be pairs of a byte offset and a time");
    const WireRecord::Part p{.offset = static_cast<std::size_t>(part[0].asUInt64()),
                             .t_us = part[1].asInt64()};
    // Offsets rise strictly, so no part is empty, while two parts may share a time.
    if (out.empty() ? p.offset != 0 : p.offset <= out.back().offset)
      refuse("must start at offset 0 and rise");
    if (p.offset >= record.bytes.size()) refuse("go past the bytes");
    if ((!out.empty() && p.t_us < out.back().t_us) || p.t_us > record.t_us)
      refuse("must rise in time up to \"t_us\"");
    out.push_back(p);
  }
  return out;
}

WireRecord parse_record(const std::string& text, std::size_t line) {
  // Built at the first call and reused for every later line. Strict mode also refuses comments,
  // duplicate keys and text after the object.
  static const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value object;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &object, &errors);
  } catch (const Json::Exception&) {
    // nesting past the reader's depth limit throws instead of failing
  }
  if (!parsed || !object.isObject()) throw WireLogError(line, "not a JSON object");
  WireRecord record;
  const Json::Value& t = member(object, "t_us", line);
  if (!t.isInt64() || t.asInt64() < 0)
    throw WireLogError(line, "\"t_us\" must be a whole number of microseconds, 0 or more");
  record.t_us = t.asInt64();
  record.unit = text_member(object, "unit", line);
  const std::string dir = text_member(object, "dir", line);
  if (dir != ">" && dir != "<") throw WireLogError(line, "\"dir\" must be \">\" or \"<\"");
  record.dir = dir[0];
  record.result = text_member(object, "result", line);
  const std::string hex = text_member(object, "hex", line);
  // Checked before the loop, which reads the digits in pairs and would otherwise index past the
  // last one.
  if (hex.size() % 2 != 0) throw WireLogError(line, "\"hex\" has an odd number of digits");
  record.bytes.reserve(hex.size() / 2);
  for (std::size_t k = 0; k < hex.size(); k += 2) {
    const int high = hex_digit(hex[k]), low = hex_digit(hex[k + 1]);
    if (high < 0 || low < 0) throw WireLogError(line, "\"hex\" holds a character that is not hex");
    record.bytes.push_back(static_cast<unsigned char>(high << 4 | low));
  }
  // Comes last because parse_parts() compares with the bytes and the time set above.
  if (object.isMember("parts")) record.parts = parse_parts(object["parts"], record, line);
  return record;
}

}  // namespace

WireLogError::WireLogError(std::size_t line, const std::string& what)
    : std::runtime_error("line " + std::to_string(line) + ": " + what), line_(line) {}

std::string format_wire_record(const WireRecord& record) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = "{\"t_us\":" + std::to_string(record.t_us) + ",\"unit\":";
  line += json_string(record.unit);
  line += ",\"dir\":\"";
  line += record.dir;
  line += "\",\"result\":";
  line += json_string(record.result);
  line += ",\"hex\":\"";
  for (const unsigned char b : record.bytes) {
    line += kHex[b >> 4];
    line += kHex[b & 0xF];
  }
  line += '"';
  // Left out when empty, since the parser refuses a list of fewer than two parts.
  if (!record.parts.empty()) {
    line += ",\"parts\":[";
    for (const WireRecord::Part& part : record.parts) {
      // The last character is '[' before the first pair and ']' after each one, so commas fall
      // only between pairs.
      if (line.back() == ']') line += ',';
      line += '[' + std::to_string(part.offset) + ',' + std::to_string(part.t_us) + ']';
    }
    line += ']';
  }
  line += "}\n";
  return line;
}

std::vector<WireRecord> parse_wire_log(std::istream& in) {
  std::vector<WireRecord> records;
  std::string text;
  std::size_t line = 0;
  std::map<std::string, std::int64_t> last_us;  // per unit
  // Peeking keeps the newline that ends the last line from starting another, empty one; an empty
  // stream gives no records.
  while (in.peek() != std::char_traits<char>::eof()) {
    ++line;
    text.clear();
    // Read by hand, to refuse a line without its end and one far too long.
    bool ended = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
      if (c == '\n') {
        ended = true;
        break;
      }
      // Tested before appending, so a line of exactly 65536 characters still passes and the text
      // never grows beyond that.
      if (text.size() == kMaxLine) throw WireLogError(line, "longer than any record");
      text += static_cast<char>(c);
    }
    if (!ended) throw WireLogError(line, "cut short: the line has no end");
    WireRecord record = parse_record(text, line);
    // A unit's first record finds 0 here, which no accepted time is below. Equal times pass.
    std::int64_t& last = last_us[record.unit];
    if (record.t_us < last) throw WireLogError(line, "\"t_us\" goes back in time");
    last = record.t_us;
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace ryv::line
