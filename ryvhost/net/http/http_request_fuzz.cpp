// Fuzz target: what the HTTP side parses itself, the request's path and
// query parameters as libmicrohttpd hands them over (already split and
// decoded) and the times in them, over a host with one fresh unit.
//
// Input: lines; the first is the path, each further one a parameter
// "name=value". Beyond what the sanitizers catch: the answer comes at once
// (there is no history reader), its status is one the API gives (200, 400,
// 404; 503 without a database), a JSON answer parses, and a time that
// parse_time takes comes back the same through rfc3339_text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include <json/json.h>

#include "fuzz/fuzz_input.h"
#include "ryvhost/base/text_format.h"
#include "ryvhost/history/history_writer.h"
#include "ryvhost/net/http/http_api.h"

namespace {

class NoSignals : public ryvhost::SignalReader {
 public:
  ryvhost::SignalReading read(const std::string& name) override {
    return {name != "dc_v2", 220.1F, {}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::istringstream lines(input);
  std::string path;
  std::getline(lines, path);
  std::map<std::string, std::string> query;
  for (std::string line; std::getline(lines, line);) {
    const auto eq = line.find('=');
    query.emplace(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 1));
    if (const auto t = ryvhost::parse_time(line.substr(eq == std::string::npos ? 0 : eq + 1)))
      if (*t > -62135596800 && *t < 253402300800)  // years 1 to 9999
        FUZZ_REQUIRE(ryvhost::parse_time(ryvhost::rfc3339_text(*t)) == t);
  }

  static std::ostringstream log_text;
  static ryvhost::HostLog log(log_text);
  static ryvhost::HistoryWriter history(nullptr, log, {});
  static ryvhost::UnitState unit = [] {
    ryvhost::UnitState u;
    u.name = "ups-1";
    u.device_type = "nxr";
    u.link = ryvhost::UnitState::Link::up;
    u.rounds_completed = 1;
    return u;
  }();
  static ryvhost::LiveUnits units = [] {
    ryvhost::LiveUnits live;
    live.attach(unit, std::chrono::milliseconds(1000));
    NoSignals signals;
    live.on_round(unit, signals);
    return live;
  }();
  ryvhost::HttpApi api(units, history, nullptr, [] { return std::int64_t{1797878824}; });
  std::optional<ryvhost::HttpAnswer> given;
  api.answer("GET", path, query, [&](ryvhost::HttpAnswer a) { given = std::move(a); });
  FUZZ_REQUIRE(given);  // without a history reader every answer comes at once
  const ryvhost::HttpAnswer& answer = *given;
  FUZZ_REQUIRE(answer.status == 200 || answer.status == 400 || answer.status == 404 ||
               answer.status == 503);
  if (answer.content_type.rfind("application/json", 0) == 0) {
    Json::Value doc;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream body(answer.body);
    FUZZ_REQUIRE(Json::parseFromStream(builder, body, &doc, &errors));
  }
  return 0;
}
