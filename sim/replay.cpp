// A recorded line played back: the exchanges of one unit of a wire log, read
// as they are played, and the simulator answering from them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sim/nxr_sim.h"

namespace nxr_sim {

namespace {

// Past this a line is no record (the log's own bound is lower): what was
// read goes to the parser, which says so.
constexpr std::size_t kMaxLineRead = 128 * 1024;
// Units named in messages.
constexpr std::size_t kUnitsNamed = 16;

// A frame as text for a report: frames are ASCII, their end mark aside.
std::string frame_text(const std::vector<unsigned char>& frame) {
  std::string text;
  for (const unsigned char c : frame)
    if (c >= 0x20 && c < 0x7F) text += static_cast<char>(c);
  return text;
}

// The next line of `in`, its '\n' included when it has one; empty at the end.
std::string next_line(std::istream& in) {
  std::string line;
  char chunk[4096];
  while (line.size() <= kMaxLineRead) {
    in.get(chunk, sizeof chunk, '\n');
    line.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.eof() || in.bad()) break;
    in.clear();  // nothing taken: '\n' is next
    if (in.peek() == '\n') {
      in.get();
      line += '\n';
      break;
    }
  }
  return line;
}

}  // namespace

Replay::Replay(std::unique_ptr<std::istream> log, const std::string& unit)
    : log_(std::move(log)), unit_(unit) {
  std::vector<std::string> notes;  // none while loading: what is wrong throws
  loading_ = true;
  read_ahead_to(0, notes);
  loading_ = false;
  if (!ahead_.empty()) return;
  if (line_ == 0) throw ReplayError("the recording holds no records");
  if (std::find(units_seen_.begin(), units_seen_.end(), unit_) == units_seen_.end())
    throw ReplayError("the recording holds no unit \"" + unit_ + "\" (it holds " +
                      units_seen_text() + ")");
  throw ReplayError("the recording holds no command sent to " + unit_);
}

Replay Replay::load(const std::string& path, const std::string& unit) {
  if (std::filesystem::is_directory(path)) throw ReplayError("is a directory");
  auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
  if (!*in) throw ReplayError("cannot read it");
  return Replay(std::move(in), unit);
}

std::string Replay::units_seen_text() const {
  std::string text;
  for (const std::string& name : units_seen_) text += (text.empty() ? "" : ", ") + name;
  return text;
}

bool Replay::read_record(std::vector<std::string>& notes) {
  if (ended_) return false;
  const std::string text = next_line(*log_);
  if (text.empty()) {
    ended_ = true;
    return false;
  }
  ++line_;
  ryv::line::WireRecord r;
  try {
    std::istringstream one(text);
    r = std::move(ryv::line::parse_wire_log(one).front());
  } catch (const ryv::line::WireLogError& e) {
    // Read alone, the line is the parser's line 1: its own number goes in front.
    const std::string why = e.what();
    const std::string fault = "line " + std::to_string(line_) + why.substr(why.find(':'));
    ended_ = true;
    if (loading_) throw ReplayError(fault);
    notes.push_back(fault + ": the recording ends there");
    return false;
  }
  if (units_seen_.size() < kUnitsNamed &&
      std::find(units_seen_.begin(), units_seen_.end(), r.unit) == units_seen_.end())
    units_seen_.push_back(r.unit);
  if (unit_.empty()) {
    unit_ = r.unit;  // none chosen: the one the log starts with
    unit_chosen_ = false;
  }
  if (r.unit != unit_) {
    if (unit_chosen_) return true;
    if (loading_)
      throw ReplayError("the recording holds the units " + units_seen_text() +
                        ": choose one with --unit");
    if (!other_unit_reported_)
      notes.push_back("line " + std::to_string(line_) + " is of unit \"" + r.unit +
                      "\": only those of " + unit_ + " are played (--unit chooses)");
    other_unit_reported_ = true;
    return true;
  }
  if (r.dir == '>') {
    // A command the line would not take never reached the unit.
    if (r.result != "ok") return true;
    last_t_us_ = r.t_us;
    ahead_.push_back({.command = r.bytes, .pieces = {}, .line = line_, .bytes = r.bytes.size()});
    return true;
  }
  if (ahead_.empty()) return true;  // before the first command
  Exchange& exchange = ahead_.back();
  if (exchange.bytes + r.bytes.size() > kReplayExchangeBytes) {
    if (!cut_reported_)
      notes.push_back("line " + std::to_string(line_) + ": more than " +
                      std::to_string(kReplayExchangeBytes / 1024) +
                      " KiB came after the command of line " + std::to_string(exchange.line) +
                      "; what follows until the next command is not played");
    cut_reported_ = true;
    return true;
  }
  exchange.bytes += r.bytes.size();
  // Each read of a frame that came in several is played at its time.
  std::vector<ryv::line::WireRecord::Part> parts = r.parts;
  if (parts.empty()) parts.push_back({.offset = 0, .t_us = r.t_us});
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::size_t end = p + 1 < parts.size() ? parts[p + 1].offset : r.bytes.size();
    exchange.pieces.push_back(
        {.gap = std::chrono::microseconds(std::max<std::int64_t>(parts[p].t_us - last_t_us_, 0)),
         .bytes = std::vector<unsigned char>(r.bytes.begin() + static_cast<long>(parts[p].offset),
                                             r.bytes.begin() + static_cast<long>(end)),
         .line = line_});
    last_t_us_ = std::max(last_t_us_, parts[p].t_us);
  }
  return true;
}

bool Replay::read_ahead_to(std::size_t i, std::vector<std::string>& notes) {
  while (!whole(i) && ahead_.size() <= kReplayLookAhead && read_record(notes)) {
  }
  return whole(i);
}

const Replay::Exchange* Replay::answer(const unsigned char* command, std::size_t n,
                                       std::vector<std::string>& notes) {
  const std::vector<unsigned char> asked(command, command + n);
  read_ahead_to(0, notes);
  // A copy of the command just answered, where the site sent none: a UPS
  // answers every copy it hears, so it gets that answer again, and the
  // place in the recording stays.
  const bool next_differs = ahead_.empty() || ahead_.front().command != asked;
  if (last_ && next_differs && last_->command == asked) {
    notes.push_back("command " + frame_text(asked) +
                    " once more than the recording holds: answered as at line " +
                    std::to_string(last_->line) + " again");
    return &*last_;
  }
  std::optional<std::size_t> found;
  for (std::size_t i = 0; !found && i < kReplayLookAhead && read_ahead_to(i, notes); ++i)
    if (ahead_[i].command == asked) found = i;
  if (!found) {
    const bool looked_at_all = ended_ && ahead_.size() <= kReplayLookAhead;
    notes.push_back(
        "command " + frame_text(asked) + " is not in the recording" +
        (ahead_.empty()
             ? std::string(" (it has ended)")
             : (looked_at_all ? "" : " in the " + std::to_string(kReplayLookAhead) + " exchanges") +
                   " from line " + std::to_string(ahead_.front().line) + " on") +
        ": not answered");
    return nullptr;
  }
  if (*found > 0)
    notes.push_back("command " + frame_text(asked) + " came where the recording has " +
                    frame_text(ahead_.front().command) + " (line " +
                    std::to_string(ahead_.front().line) + "): " + std::to_string(*found) +
                    " recorded exchanges passed over, answered from line " +
                    std::to_string(ahead_[*found].line));
  last_ = std::move(ahead_[*found]);
  ahead_.erase(ahead_.begin(), ahead_.begin() + static_cast<long>(*found) + 1);
  return &*last_;
}

std::string duration_text(std::chrono::microseconds d) {
  using std::chrono::duration_cast;
  const long long us = d.count();
  const auto two = [](long long big, const char* big_unit, long long small,
                      const char* small_unit) {
    return std::to_string(big) + " " + big_unit +
           (small > 0 ? " " + std::to_string(small) + " " + small_unit : std::string());
  };
  constexpr long long kSecond = 1000000, kMinute = 60 * kSecond, kHour = 60 * kMinute,
                      kDay = 24 * kHour;
  if (us >= kDay) return two(us / kDay, "d", us % kDay / kHour, "h");
  if (us >= kHour) return two(us / kHour, "h", us % kHour / kMinute, "min");
  if (us >= kMinute) return two(us / kMinute, "min", us % kMinute / kSecond, "s");
  if (us >= 10 * kSecond) return std::to_string(us / kSecond) + " s";
  if (us >= kSecond) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(us) / kSecond);
    return text;
  }
  return std::to_string(us / 1000) + " ms";
}

std::optional<std::chrono::microseconds> parse_duration(std::string_view text) {
  const std::size_t digits = text.find_first_not_of("0123456789.");
  const std::string number(text.substr(0, digits));
  const std::string_view unit = digits == std::string_view::npos ? "" : text.substr(digits);
  if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1)
    return std::nullopt;
  double scale = 0;
  if (unit.empty() || unit == "s")
    scale = 1e6;
  else if (unit == "ms")
    scale = 1e3;
  else if (unit == "min" || unit == "m")
    scale = 60e6;
  else if (unit == "h")
    scale = 3600e6;
  else if (unit == "d")
    scale = 86400e6;
  else
    return std::nullopt;
  const double us = std::stod(number) * scale;
  // A hundred years and more is no gap anyone waits for: past that, refused.
  if (!std::isfinite(us) || us > 100 * 366 * 86400e6) return std::nullopt;
  return std::chrono::microseconds(static_cast<long long>(std::llround(us)));
}

void Simulator::set_replay(Replay replay, ReplayTiming timing,
                           std::function<void(const std::string&)> report) {
  replay_.emplace(std::move(replay));
  replay_timing_ = timing;
  report_ = std::move(report);
}

void Simulator::play(const unsigned char* command, std::size_t n) {
  std::vector<std::string> notes;
  const Replay::Exchange* exchange = replay_->answer(command, n, notes);
  if (report_)
    for (const std::string& note : notes) report_(note);
  if (exchange == nullptr) {
    ++counters_.unrecorded;
    return;
  }
  if (overrun()) return;
  ++counters_.commands;
  ++counters_.answers;
  Clock::time_point at = now();
  for (const Replay::Piece& piece : exchange->pieces) {
    if (replay_timing_.as_recorded) {
      const std::chrono::microseconds gap =
          replay_timing_.max_gap ? std::min(piece.gap, *replay_timing_.max_gap) : piece.gap;
      if (gap >= kLongReplayGap && report_)
        report_("waiting " + duration_text(gap) + " to send line " + std::to_string(piece.line) +
                (gap == piece.gap ? ": the gap the recording holds there (--max-gap cuts such gaps)"
                                  : ": the recording's gap of " + duration_text(piece.gap) +
                                        " there, cut by --max-gap"));
      at += gap;
    }
    if (trace_)
      trace_('>', piece.bytes.data(), piece.bytes.size(),
             "recorded, line " + std::to_string(piece.line));
    out_.push_back(Chunk{piece.bytes, at});
  }
}

}  // namespace nxr_sim
