// The wire log: what a line carried, both ways, one JSON object a line, so
// that a unit's answers can be looked at and played back later:
//
//   {"t_us":1766349300123456,"unit":"ups-1","dir":">","result":"ok","hex":"7E3230..0D"}
//   {"t_us":1766349300131002,"unit":"ups-1","dir":"<","result":"stray","hex":"00FF30"}
//   {"t_us":1766349300131002,"unit":"ups-1","dir":"<","result":"ok","hex":"7E3230..0D"}
//   {"t_us":1766349301297838,"unit":"ups-1","dir":"<","result":"attempt time-out",
//    "hex":"7E3230..33","parts":[[0,1766349300741302],[13,1766349300821400],...]}
//
// "t_us" is microseconds since the Unix epoch, on a clock that never goes
// back (the wall clock when the log was opened, then a steady clock), so
// the gaps between a unit's lines are what the host saw; the lines of
// several units interleave, each unit's in time order. "dir" is ">" sent or "<"
// received; a received record is a frame as the transport judged it
// ("result" its classification) or the stray bytes around frames
// ("stray"), which a player needs to send the same noise again. Bytes are
// upper-case hex. "t_us" of a received record is when the host read its
// last byte; a frame that came in more than one read also has "parts",
// where each read began in it and when it was read ([byte offset, t_us],
// from offset 0), so that a trickling answer can be played back as it
// trickled.
//
// The host writes it (ryvhost run --wire-log) and the simulator reads it
// (nxr-sim --replay); this is the one place that knows its text.
#pragma once

#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryv::line {

struct WireRecord {
  struct Part {
    std::size_t offset;
    std::int64_t t_us;
    bool operator==(const Part&) const = default;
  };
  std::int64_t t_us = 0;
  std::string unit;
  char dir = '<';      // '>' sent, '<' received
  std::string result;  // the transport's judgement, or kStray
  std::vector<unsigned char> bytes;
  std::vector<Part> parts;  // empty: the bytes came in one read
};

// The result of bytes between frames.
inline constexpr const char* kStray = "stray";

// The record's line, '\n' included.
std::string format_wire_record(const WireRecord& record);

// A wire log that cannot be read: what() names the line ("line 7: ...").
class WireLogError : public std::runtime_error {
 public:
  WireLogError(std::size_t line, const std::string& what);
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// Every record of a whole log. Refuses (WireLogError) a line that is not a
// record (not JSON, a member missing or of the wrong type, "dir" not ">" or
// "<", hex of odd length or with other characters, no bytes, a unit's
// time going back, "parts" that do not start at 0, go past the bytes, or
// whose offsets or times do not rise in order up to "t_us") and a last line cut short (no newline
// at its end): a log is trusted whole or not at all.
std::vector<WireRecord> parse_wire_log(std::istream& in);

}  // namespace ryv::line
