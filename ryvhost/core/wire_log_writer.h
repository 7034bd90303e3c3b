// The wire log of a run (`ryvhost run --wire-log FILE`): every frame each
// unit's line carried, both ways, and the stray bytes between them, in the
// format of line/wire_log.h, for nxr-sim --replay to play back.
//
// The bytes received are taken where the device reads them (its line's
// tap), so noise the decoder skips is kept too; how each frame was judged
// comes from the transport's report of it (HostServices::wire_frame), and
// the sent frames from there as well. Each received frame is found in what
// was read: the bytes before it are written as stray, a record per read
// they came in, and the frame carries the time of the read that completed
// it. What is left unreported when a command goes out (the transport drops
// it with its input) is stray too. Without --wire-log none of this exists
// and a read costs one test of a null pointer.
//
// Threads: the host thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "line/line.h"
#include "line/wire_log.h"
#include "ryvhost/base/text_log_file.h"

namespace ryvhost {

class WireLogFile {
 public:
  // Throws std::runtime_error (see TextLogFile).
  WireLogFile(const std::filesystem::path& file, HostLog& log);

  void write(const ryv::line::WireRecord& record) { file_.write(format_wire_record(record)); }
  // Microseconds since the Unix epoch: the wall clock at the start, then
  // a steady clock, so that time never goes back within the log.
  std::int64_t now_us() const;
  TextLogFile& file() { return file_; }

 private:
  TextLogFile file_;
  std::chrono::steady_clock::time_point started_;
  std::int64_t started_us_;
};

// One unit's part of the log: the tap on its line, and a front of its
// services that takes the frame reports and passes every call on.
class UnitWireLog : public ryv::line::Tap, public ryv::CallSink {
 public:
  // REQUIRES: `next` and `log` outlive this object.
  UnitWireLog(std::string unit, ryv::HostServices& next, WireLogFile& log)
      : unit_(std::move(unit)), next_(next), log_(log) {}
  UnitWireLog(const UnitWireLog&) = delete;
  UnitWireLog& operator=(const UnitWireLog&) = delete;

  void received(const unsigned char* bytes, std::size_t n) override;
  // Writes what was read and never reported, as stray: the unit stops.
  void finish();

 private:
  struct Read {
    std::size_t end;  // in pending_
    std::int64_t t_us;
  };
  bool on_call(const ryv::HostCall& call) override;
  void frame_received(ryv::HostCall::Bytes raw, const std::string& result);
  void frame_sent(ryv::HostCall::Bytes raw, const std::string& result);
  void write_stray(std::size_t upto);
  void consume(std::size_t n);
  void write(std::int64_t t_us, char dir, std::string result, const unsigned char* bytes,
             std::size_t n, std::vector<ryv::line::WireRecord::Part> parts = {});

  std::string unit_;
  ryv::HostServices& next_;
  WireLogFile& log_;
  std::vector<unsigned char> pending_;  // read, not yet written
  std::vector<Read> reads_;             // the reads pending_ came in, in order
  std::int64_t last_us_ = 0;
};

}  // namespace ryvhost
