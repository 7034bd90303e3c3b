#include "ryvhost/core/trace_writer.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "ryvhost/base/text_format.h"

namespace ryvhost {

TraceWriter::TraceWriter(const std::filesystem::path& file, HostLog& log)
    : file_(file, "the trace", log), json_(one_line_json_writer()) {}

TraceWriter::~TraceWriter() = default;

void TraceWriter::write(const std::string& unit, std::string_view op, const Json::Value& fields) {
  if (file_.failed()) return;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // seq, time, unit and op lead the line; the operation's own fields follow.
  std::ostringstream text;
  text << "{\"seq\":" << ++seq_ << ",\"time\":\"" << local_time_ms_text(now) << "\",\"unit\":";
  json_->write(Json::Value(unit), &text);
  text << ",\"op\":\"" << op << '"';
  std::ostringstream rest;
  json_->write(fields, &rest);
  const std::string members = rest.str().substr(1);  // without its '{'
  if (members != "}") text << ',';
  text << members << '\n';
  file_.write(text.str());
}

namespace {

Json::Value rule_fields(const rule_value& rule) {
  Json::Value f(Json::objectValue);
  f["signal_key"] = rule.signal_key;
  f["alarm_id"] = rule.alarm_id;
  f["text"] = rule.text;
  f["desc"] = rule.desc;
  f["level"] = rule.level;
  f["value"] = float_json(rule.value);
  f["condition"] = rule.condition;
  f["instance"] = rule.instance;
  return f;
}

// Texts as they are, numbers as JSON numbers, floats in their shortest
// form, bytes in hex.
Json::Value json_value(const ryv::HostCall::Value& value) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, float>) {
          return float_json(v);
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          return Json::Value(std::string(v));
        } else if constexpr (std::is_same_v<T, ryv::HostCall::Bytes>) {
          return Json::Value(hex_text(v.data(), v.size()));
        } else if constexpr (std::is_same_v<T, ryv::HostCall::Rules>) {
          Json::Value list(Json::arrayValue);
          for (const rule_value& rule : v) list.append(rule_fields(rule));
          return list;
        } else {
          return Json::Value(v);
        }
      },
      value);
}

Json::Value call_fields(const ryv::HostCall& call) {
  Json::Value f(Json::objectValue);
  for (const auto& [name, value] : call.args) {
    f[std::string(name)] = json_value(value);
    // A record also shows the length the device gave.
    if (name == "record") f["len"] = Json::UInt64(std::get<ryv::HostCall::Bytes>(value).size());
  }
  return f;
}

}  // namespace

// The line goes out before the call, so that the trace shows what the call
// was even when it throws; a result the device acts on needs the call first.
bool TracingServices::on_call(const ryv::HostCall& call) {
  Json::Value fields = call_fields(call);
  if (!call.result_used) {
    trace_.write(unit_, call.op, fields);
    return call.pass_to(next_);
  }
  const bool result = call.pass_to(next_);
  fields["result"] = result;
  trace_.write(unit_, call.op, fields);
  return result;
}

}  // namespace ryvhost
