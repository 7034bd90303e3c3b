#include "testing/recording_services.h"

#include <type_traits>
#include <variant>

namespace ryv::testing {
namespace {

std::string& text_field(Call& c, std::string_view name) {
  if (name == "signal_key") return c.key;
  if (name == "alarm_id") return c.alarm_id;
  if (name == "second_text") return c.second_text;
  return c.first_text;  // first_text, or a check's name
}

void keep(Call& c, std::string_view name, const HostCall::Value& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          c.condition = v;  // condition, or the publish flag
        } else if constexpr (std::is_same_v<T, int>) {
          if (name == "instance") {
            c.instance = static_cast<unsigned short>(v);
          } else if (name == "cid1") {
            c.cid1 = static_cast<unsigned char>(v);
          } else if (name == "cid2") {
            c.cid2 = static_cast<unsigned char>(v);
          } else {
            c.level = v;  // level, or publish id
          }
        } else if constexpr (std::is_same_v<T, float>) {
          c.value = v;
        } else if constexpr (std::is_same_v<T, std::string_view>) {
          text_field(c, name) = v;
        } else if constexpr (std::is_same_v<T, HostCall::Bytes>) {
          c.bytes.assign(v.begin(), v.end());  // record, or command INFO
        } else {
          c.rule_values = v.size();
        }
      },
      value);
}

}  // namespace

bool RecordingServices::on_call(const HostCall& call) {
  if (call.member == "wire_frame" || call.member == "round_abandoned") return true;
  Call c{.op = std::string(call.member)};
  for (const auto& [name, value] : call.args) keep(c, name, value);
  calls.push_back(std::move(c));
  return call.member == "batch_check" ? batch_result : true;
}

std::vector<std::string> RecordingServices::ops() const {
  std::vector<std::string> names;
  names.reserve(calls.size());
  for (const Call& c : calls) names.push_back(c.op);
  return names;
}

std::vector<Call> RecordingServices::of(const std::string& op) const {
  std::vector<Call> selected;
  for (const Call& c : calls)
    if (c.op == op) selected.push_back(c);
  return selected;
}

}  // namespace ryv::testing
