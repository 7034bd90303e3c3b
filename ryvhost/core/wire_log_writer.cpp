#include "ryvhost/core/wire_log_writer.h"

#include <algorithm>
#include <variant>

#include "line/frame_codec.h"

namespace ryvhost {

namespace {

std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <class T>
T arg(const ryv::HostCall& call, std::string_view name) {
  for (const ryv::HostCall::Arg& a : call.args)
    if (a.name == name) return std::get<T>(a.value);
  return T{};
}

}  // namespace

WireLogFile::WireLogFile(const std::filesystem::path& file, HostLog& log)
    : file_(file, "the wire log", log),
      started_(std::chrono::steady_clock::now()),
      started_us_(wall_us()) {}

std::int64_t WireLogFile::now_us() const {
  return started_us_ + std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now() - started_)
                           .count();
}

void UnitWireLog::finish() {
  write_stray(pending_.size());
  consume(pending_.size());
}

void UnitWireLog::received(const unsigned char* bytes, std::size_t n) {
  pending_.insert(pending_.end(), bytes, bytes + n);
  reads_.push_back({pending_.size(), log_.now_us()});
  // A line that chatters while no command is out would grow this without
  // end; no frame still to be reported is longer than the longest frame.
  if (pending_.size() > 4 * ryv::frame::kMaxFrameChars) {
    const std::size_t old = pending_.size() - ryv::frame::kMaxFrameChars;
    write_stray(old);
    consume(old);
  }
}

bool UnitWireLog::on_call(const ryv::HostCall& call) {
  if (call.member == "wire_frame") {
    const auto raw = arg<ryv::HostCall::Bytes>(call, "bytes");
    const std::string result(arg<std::string_view>(call, "result"));
    if (arg<std::string_view>(call, "dir") == ">")
      frame_sent(raw, result);
    else
      frame_received(raw, result);
  }
  return call.pass_to(next_);
}

void UnitWireLog::frame_received(ryv::HostCall::Bytes raw, const std::string& result) {
  const auto at = std::search(pending_.begin(), pending_.end(), raw.begin(), raw.end());
  if (raw.empty() || at == pending_.end()) {
    // Not among the bytes read (none should be): written as it came.
    write(log_.now_us(), '<', result, raw.data(), raw.size());
    return;
  }
  const auto pos = static_cast<std::size_t>(at - pending_.begin());
  write_stray(pos);
  // Each read the frame came in: where it began in the frame, and when.
  std::vector<ryv::line::WireRecord::Part> parts;
  std::size_t read_start = 0;
  for (const Read& read : reads_) {
    if (read.end > pos && read_start < pos + raw.size())
      parts.push_back({.offset = std::max(read_start, pos) - pos, .t_us = read.t_us});
    read_start = read.end;
  }
  const std::int64_t t_us = parts.back().t_us;
  if (parts.size() == 1) parts.clear();
  write(t_us, '<', result, raw.data(), raw.size(), std::move(parts));
  consume(pos + raw.size());
}

// The transport drops its input before a command goes out: what it has
// not reported by then was never a frame to it.
void UnitWireLog::frame_sent(ryv::HostCall::Bytes raw, const std::string& result) {
  finish();
  write(log_.now_us(), '>', result, raw.data(), raw.size());
}

void UnitWireLog::write_stray(std::size_t upto) {
  std::size_t from = 0;
  for (const Read& read : reads_) {
    if (from >= upto) break;
    const std::size_t end = std::min(read.end, upto);
    if (end > from) write(read.t_us, '<', ryv::line::kStray, pending_.data() + from, end - from);
    from = end;
  }
}

void UnitWireLog::consume(std::size_t n) {
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
  std::erase_if(reads_, [n](const Read& read) { return read.end <= n; });
  for (Read& read : reads_) read.end -= n;
}

// A unit's records never go back in time, whatever order the reports
// come in.
void UnitWireLog::write(std::int64_t t_us, char dir, std::string result, const unsigned char* bytes,
                        std::size_t n, std::vector<ryv::line::WireRecord::Part> parts) {
  for (auto& part : parts) part.t_us = last_us_ = std::max(last_us_, part.t_us);
  last_us_ = std::max(last_us_, t_us);
  log_.write({.t_us = last_us_,
              .unit = unit_,
              .dir = dir,
              .result = std::move(result),
              .bytes = std::vector<unsigned char>(bytes, bytes + n),
              .parts = std::move(parts)});
}

}  // namespace ryvhost
