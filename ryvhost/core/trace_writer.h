// The call trace (`ryvhost run --trace FILE`): every host operation that
// every device calls, in order, one JSON object a line:
//
//   {"seq":17,"time":"2025-03-01T14:05:09.123","unit":"ups-1",
//    "op":"CheckThresholdBool","level":1,"signal_key":"NXR_2",...}
//
// "op" is the operation's name as the device calls it (SendSP,
// SaveDeviceHistory, CheckThreshold, CheckThresholdBool, CheckAOReport,
// DoBatchCheckThreshold, Reset, RefreshStatus, write_pmbus_cmd), or, for the
// transport's reports, "frame" (one frame on the line, direction ">" sent or
// "<" received, its bytes and how decoding went) and "round_abandoned".
// Records, command data and frames are hex.
//
// TracingServices sits in front of a unit's real services: it writes the
// line and passes the call on unchanged, result included.
//
// Threads: the host thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <json/json.h>

#include "host/host_services.h"
#include "ryvhost/base/text_log_file.h"

namespace ryvhost {

class TraceWriter {
 public:
  // Creates (mode 0640) or truncates the file; a symbolic link in its place
  // is refused. Throws std::runtime_error. REQUIRES: `log` outlives the
  // writer.
  TraceWriter(const std::filesystem::path& file, HostLog& log);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  // Adds "seq" and "time" in front of `fields`' members and writes the line.
  // After a write fails (a full disk, a file-size limit) it is reported on
  // the host log once and nothing more is written.
  void write(const std::string& unit, std::string_view op, const Json::Value& fields);
  void flush() { file_.flush(); }
  // Goes on in the file now at the path, created (mode 0640) if it was
  // moved away, appended to otherwise. Throws std::runtime_error, and the
  // file in use stays.
  void reopen() { file_.reopen(); }
  bool failed() const { return file_.failed(); }

 private:
  TextLogFile file_;
  std::uint64_t seq_ = 0;
  std::unique_ptr<Json::StreamWriter> json_;
};

class TracingServices : public ryv::CallSink {
 public:
  // REQUIRES: `next` and `trace` outlive this object.
  TracingServices(std::string unit, ryv::HostServices& next, TraceWriter& trace)
      : unit_(std::move(unit)), next_(next), trace_(trace) {}

 private:
  bool on_call(const ryv::HostCall& call) override;

  std::string unit_;
  ryv::HostServices& next_;
  TraceWriter& trace_;
};

}  // namespace ryvhost
