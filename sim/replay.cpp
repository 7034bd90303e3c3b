// A recorded line played back: the exchanges of one unit of a wire log, and
// the simulator answering from them.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "sim/nxr_sim.h"

namespace nxr_sim {

namespace {

// A frame as text for a report: frames are ASCII, their end mark aside.
std::string frame_text(const std::vector<unsigned char>& frame) {
  std::string text;
  for (const unsigned char c : frame)
    if (c >= 0x20 && c < 0x7F) text += static_cast<char>(c);
  return text;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

Replay::Replay(const std::vector<ryv::line::WireRecord>& records, const std::string& unit)
    : unit_(unit) {
  std::vector<std::string> units;
  for (const ryv::line::WireRecord& r : records)
    if (std::find(units.begin(), units.end(), r.unit) == units.end()) units.push_back(r.unit);
  if (units.empty()) throw ReplayError("the recording holds no records");
  if (unit_.empty()) {
    if (units.size() > 1)
      throw ReplayError("the recording holds the units " + joined(units) +
                        ": choose one with --unit");
    unit_ = units.front();
  } else if (std::find(units.begin(), units.end(), unit_) == units.end()) {
    throw ReplayError("the recording holds no unit \"" + unit_ + "\" (it holds " + joined(units) +
                      ")");
  }
  std::int64_t sent_at = 0;
  for (std::size_t k = 0; k < records.size(); ++k) {
    const ryv::line::WireRecord& r = records[k];
    if (r.unit != unit_) continue;
    if (r.dir == '>') {
      // A command the line would not take never reached the unit.
      if (r.result != "ok") continue;
      exchanges_.push_back({.command = r.bytes, .pieces = {}, .line = k + 1});
      sent_at = r.t_us;
    } else if (!exchanges_.empty()) {
      // Each read of a frame that came in several is played at its time.
      std::vector<ryv::line::WireRecord::Part> parts = r.parts;
      if (parts.empty()) parts.push_back({.offset = 0, .t_us = r.t_us});
      for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::size_t end = p + 1 < parts.size() ? parts[p + 1].offset : r.bytes.size();
        exchanges_.back().pieces.push_back(
            {.after = std::chrono::microseconds(parts[p].t_us - sent_at),
             .bytes =
                 std::vector<unsigned char>(r.bytes.begin() + static_cast<long>(parts[p].offset),
                                            r.bytes.begin() + static_cast<long>(end))});
      }
    }
  }
  if (exchanges_.empty()) throw ReplayError("the recording holds no command sent to " + unit_);
}

Replay Replay::load(const std::string& path, const std::string& unit) {
  if (std::filesystem::is_directory(path)) throw ReplayError("is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ReplayError("cannot read it");
  try {
    return Replay(ryv::line::parse_wire_log(in), unit);
  } catch (const ryv::line::WireLogError& e) {
    throw ReplayError(e.what());
  }
}

const Replay::Exchange* Replay::answer(const unsigned char* command, std::size_t n,
                                       std::string& note) {
  const std::vector<unsigned char> asked(command, command + n);
  // A copy of the command just answered, where the site sent none: a UPS
  // answers every copy it hears, so it gets that answer again, and the
  // place in the recording stays.
  const bool next_differs = next_ == exchanges_.size() || exchanges_[next_].command != asked;
  if (next_ > 0 && next_differs && exchanges_[next_ - 1].command == asked) {
    note = "command " + frame_text(asked) +
           " once more than the recording holds: answered as at line " +
           std::to_string(exchanges_[next_ - 1].line) + " again";
    return &exchanges_[next_ - 1];
  }
  const auto found = std::find_if(exchanges_.begin() + static_cast<long>(next_), exchanges_.end(),
                                  [&asked](const Exchange& e) { return e.command == asked; });
  if (found == exchanges_.end()) {
    note =
        "command " + frame_text(asked) + " is not in the recording" +
        (next_ < exchanges_.size() ? " from line " + std::to_string(exchanges_[next_].line) + " on"
                                   : std::string(" (it has ended)")) +
        ": not answered";
    return nullptr;
  }
  const auto at = static_cast<std::size_t>(found - exchanges_.begin());
  if (at > next_)
    note = "command " + frame_text(asked) + " came where the recording has " +
           frame_text(exchanges_[next_].command) + " (line " +
           std::to_string(exchanges_[next_].line) + "): " + std::to_string(at - next_) +
           " recorded exchanges passed over, answered from line " + std::to_string(found->line);
  next_ = at + 1;
  return &*found;
}

void Simulator::set_replay(Replay replay, bool as_recorded,
                           std::function<void(const std::string&)> report) {
  replay_.emplace(std::move(replay));
  as_recorded_ = as_recorded;
  report_ = std::move(report);
}

void Simulator::play(const unsigned char* command, std::size_t n) {
  std::string note;
  const Replay::Exchange* exchange = replay_->answer(command, n, note);
  if (!note.empty() && report_) report_(note);
  if (exchange == nullptr) {
    ++counters_.unrecorded;
    return;
  }
  if (overrun()) return;
  ++counters_.commands;
  ++counters_.answers;
  const Clock::time_point heard = now();
  for (const Replay::Piece& piece : exchange->pieces) {
    if (trace_)
      trace_('>', piece.bytes.data(), piece.bytes.size(),
             "recorded, line " + std::to_string(exchange->line));
    out_.push_back(Chunk{piece.bytes, as_recorded_ ? heard + piece.after : heard});
  }
}

}  // namespace nxr_sim
