// A simulated NXR UPS on a serial line, for running and testing the driver
// without hardware.
//
// sim/ owns the simulator: the scenario that says what the UPS shows over
// time (scenario.cpp), the answers it builds from it, the faults it injects
// on demand or at a rate, the pacing of its output at the line's baud rate
// (simulator.cpp), the playback of a recorded line instead of the scenario
// (replay.cpp), a pseudo-terminal pair to serve (pty.cpp) and the program
// nxr-sim (main.cpp). Frames are encoded and decoded by the line codec
// (line/frame_codec.h), so both ends share one checksum.
//
// The Simulator answers CID1 0x2A commands 0x41, 0x43, 0x44, 0xE1 and 0xE2
// (the last two with their index byte 0..10) addressed to it; any other
// command gets RTN 0x04, a command without its index byte RTN 0x05, an
// index out of range RTN 0x06, another VER RTN 0x01, and a command with a
// wrong CHKSUM or LCHKSUM RTN 0x02 or 0x03. Commands to another address, and
// frames too broken to read the address from, get no answer. The data flag
// of an answer has bit 0 set while the status bytes have changed since the
// last 0x44 answer.
//
// Threads: a Simulator is driven by one loop thread, the same way the
// transport is: poll fd() for reading, call on_readable() and call
// on_timer() at next_deadline(). Nothing blocks.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "jsonread/field.h"
#include "line/frame_codec.h"
#include "line/wire_log.h"
#include "nxr/nxr_data.h"

namespace nxr_sim {

using Clock = std::chrono::steady_clock;

// The eleven float signals of the 0x41 answer, in scenario order, with their
// byte offsets inside the 0x41 payload (little-endian IEEE-754 floats).
struct SignalSlot {
  const char* name;
  std::size_t payload_offset;
};
inline constexpr std::array<SignalSlot, 11> kSignals{{
    {"in_va", 0},
    {"in_vb", 4},
    {"in_vc", 8},
    {"out_va", 12},
    {"out_vb", 16},
    {"out_vc", 20},
    {"out_ia", 24},
    {"out_ib", 28},
    {"out_ic", 32},
    {"dc_v", 36},
    {"dc_v2", 47},
}};

constexpr std::size_t kPayload41 = 51;
constexpr std::size_t kStatusBytes = 100;

// What the UPS shows at one moment.
struct State {
  std::array<float, kSignals.size()> signals{};
  std::array<std::uint8_t, kStatusBytes> status{};  // the 0x44 payload
  std::array<std::array<std::uint8_t, kNxrE1EntrySize>, kNxrE1Entries> e1{};
  std::array<std::array<std::uint8_t, kNxrE2EntrySize>, kNxrE2Entries> e2{};
};

// One step of a scenario: a state held for a number of rounds (a round
// starts with each 0x41 command that does not follow another 0x41) or of
// seconds.
struct Step {
  State state;
  int hold_rounds = 0;      // > 0, or
  double hold_seconds = 0;  // > 0
};

struct Scenario {
  std::vector<Step> steps;
  bool loop = true;  // after the last step start again; otherwise hold it
};

// A scenario that cannot be used; what() names the member's path in the
// scenario ("scenario steps[2].signals: must be an object").
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Scenario JSON:
//   { "loop": true,
//     "steps": [ { "hold_rounds": 3,            (or "hold_seconds": 2.5)
//                  "signals": { "in_va": 220.1, ... },
//                  "status": { "NXR_2": 240, "60": 1, ... },
//                              (a status item's key or a byte index 0..99 -> byte)
//                  "e1": { "0": "0A0B...", ... }, (index 0..10 -> hex, up to 58 bytes)
//                  "e2": { "0": "0A0B...", ... }  (index 0..10 -> hex, up to 74 bytes)
//                }, ... ] }
// Each step starts from the state of the step before it (the first from all
// zeros) and changes only what it names; table entries it names are
// replaced whole, missing trailing bytes being zero. A member it does not
// know is refused.
Scenario parse_scenario(const Json::Value& doc);
// The same for a scenario inside a larger document: the FieldError thrown
// names the path from the field's own ("units[0].simulator.scenario.steps[2]").
Scenario read_scenario(const ryv::jsonread::Field& doc);
Scenario load_scenario(const std::string& path);
// The built-in scenarios. Each runs 12 steps of 2 rounds, looping, and
// raises status byte 1 (alarm "NXR_2") to 240 from round 9 to round 16.
struct BuiltinScenario {
  const char* name;
  const char* description;  // one line
  Json::Value (*json)();
};
// "usual" (the default), then "distinct".
std::span<const BuiltinScenario> builtin_scenarios();
// Throws ScenarioError naming the built-in scenarios when none is `name`.
Json::Value builtin_scenario_json(std::string_view name);
// The names of the built-in scenarios, comma-separated.
std::string builtin_scenario_names();
// The default scenario: the built-in one "usual".
Json::Value default_scenario_json();
// The name a scenario gives status byte `byte` (0..99): the key of the
// first status item that reads it (1: "NXR_2"), else its index.
std::string status_name(std::size_t byte);
// A scenario as JSON text, each signal in its float's shortest form.
std::string scenario_text(const Json::Value& doc);

// Walks a scenario through rounds and time.
class ScenarioPlayer {
 public:
  // REQUIRES: scenario.steps is not empty.
  explicit ScenarioPlayer(Scenario scenario);
  // A round starts (a 0x41 command) at `now`.
  void round_started(Clock::time_point now);
  // Moves on past every step whose seconds are over at `now`.
  void advance(Clock::time_point now);
  const State& state() const { return scenario_.steps[index_].state; }
  std::size_t step_index() const { return index_; }

 private:
  void next_step(Clock::time_point now);

  Scenario scenario_;
  std::size_t index_ = 0;
  int rounds_in_step_ = 0;
  std::optional<Clock::time_point> step_started_;
};

enum class Fault : std::uint8_t {
  kNone,
  kNoAnswer,           // the command goes unanswered
  kBadChecksum,        // CHKSUM off by one digit
  kBadLengthChecksum,  // LCHKSUM wrong, CHKSUM matching
  kBadLength,          // LENID two more than the INFO sent, LCHKSUM and CHKSUM matching
  kRtnError,           // RTN 0x02 without INFO
  kWrongAddress,       // the answer carries the next address
  kNoise,              // a few noise bytes before the frame
  kSplit,              // the frame in many small writes
  kSlowBytes,          // its first slow_bytes bytes one at a time, slower than a gap time-out
  kDelayed,            // the answer starts after delay_ms
  kLate,               // the answer starts after late_ms, just past the host's time-out
  kDuplicate,          // the answer twice: back to back, or duplicate_gap_ms apart
  kStrayBurst,         // a frame-shaped burst of noise (~, two bytes, CR) before the answer
  kForeignFirst,       // an answer from the next address, other payload, before the right one
  kEcho,               // the line hands the command back before the answer
  kTrickle,            // after the header, trickle_chars characters trickle_ms apart
};
// Every fault but kNone, in declaration order.
inline constexpr std::array<Fault, 16> kAllFaults{
    Fault::kNoAnswer,   Fault::kBadChecksum,  Fault::kBadLengthChecksum,
    Fault::kBadLength,  Fault::kRtnError,     Fault::kWrongAddress,
    Fault::kNoise,      Fault::kSplit,        Fault::kSlowBytes,
    Fault::kDelayed,    Fault::kLate,         Fault::kDuplicate,
    Fault::kStrayBurst, Fault::kForeignFirst, Fault::kEcho,
    Fault::kTrickle};
// "none", "no-answer", "bad-checksum", "bad-length-checksum", "bad-length",
// "rtn-error", "wrong-address", "noise", "split", "slow-bytes", "delayed",
// "late", "duplicate", "stray-burst", "foreign-first", "echo", "trickle".
const char* fault_name(Fault fault);
std::optional<Fault> parse_fault(std::string_view name);

// The speeds the simulated line may have, in bit/s.
inline constexpr int kMinBaud = 300;
inline constexpr int kMaxBaud = 4000000;

struct Options {
  std::uint8_t address = 1;
  std::uint8_t version = 0x20;  // VER of the answers
  int baud = 9600;
  bool parity = false;        // a parity bit lengthens each character
  bool pace = true;           // send no faster than the baud rate allows
  int size_43 = 27;           // payload bytes of the 0x43 answer: 25, 27 or 29
  int size_44 = 100;          // payload bytes of the 0x44 answer: 92 .. 100
  int delay_ms = 1500;        // kDelayed: past the host's time-out and its quiet wait
  int late_ms = 1050;         // kLate: past the host's time-out, inside its quiet wait
  int duplicate_gap_ms = 0;   // kDuplicate: between the answer and its copy
  int slow_byte_ms = 300;     // kSlowBytes: between bytes
  int slow_bytes = 4;         // kSlowBytes: how many go slowly
  int trickle_ms = 80;        // kTrickle: between characters, inside a gap time-out
  int trickle_chars = 20;     // kTrickle: how many trickle, outlasting one attempt
  int split_max_bytes = 5;    // kSplit: largest write
  int split_interval_ms = 2;  // kSplit: between writes
  std::map<unsigned long, Fault> fault_at;  // answer number (from 1) -> fault
  double fault_rate = 0;                    // chance of a fault on each answer
  std::vector<Fault> rate_faults;           // drawn from at that rate; empty = all
  std::uint32_t seed = 1;
};
// Throws std::invalid_argument naming the option out of range.
void check(const Options& options);

// A record image of what a clean round stores: every answer's payload at its
// record offset (bytes 0..3 and the round stamp stay zero).
using Record = std::array<unsigned char, sizeof(NXR_Data_t)>;

// The first block of `record` (sizeof(NXR_Data_t) bytes) that differs from
// `truth`, named ("the 0x44 block", "0xE1 entry 4"); empty when every block
// from the 0x41 block to the last 0xE2 entry is equal.
std::string differing_block(const unsigned char* record, const Record& truth);

// A hook for a wire trace: direction '<' received, '>' sent; `result` is "ok",
// a decode failure, or the fault applied.
using Trace = std::function<void(char direction, const unsigned char* bytes, std::size_t n,
                                 const std::string& result)>;

// A recorded line played back: what one unit's line carried, from a wire
// log (line/wire_log.h), as exchanges. An exchange is a command the host
// sent and everything it received after it until its next command: frames
// whatever their judgement (answers, duplicates, echoes, broken ones) and
// stray bytes, each with its gap since the bytes before it (or the
// command). Bytes before the first command are not played (the host drops
// its input before a command).
//
// The log is read as it plays, never whole: the player holds the exchange
// it played last and those it has read ahead, at most kReplayLookAhead of
// them, each of at most kReplayExchangeBytes (more received after one
// command is not played, and reported). Loading reads only until the
// first exchange is whole. A line that cannot be read ends the recording
// there: refused (ReplayError) while loading, reported once it is reached
// later.
//
// The rule for a command: it is answered with the first exchange, from the
// one after the last played, that holds the same command byte for byte,
// among those ahead. When that is not the next exchange, the ones passed
// over are reported (the host asked something else than at the site), but
// for a copy of the command just answered, which is reported and answered
// with that exchange again, as a UPS answers every copy (the host repeated
// where the site's did not); when there is none, the command is reported
// and not answered, and the place in the recording stays.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kReplayLookAhead = 256;
inline constexpr std::size_t kReplayExchangeBytes = 64 * 1024;

class Replay {
 public:
  struct Piece {
    std::chrono::microseconds gap;  // since the piece before it, or the command
    std::vector<unsigned char> bytes;
    std::size_t line;  // of its record in the log
  };
  struct Exchange {
    std::vector<unsigned char> command;
    std::vector<Piece> pieces;
    std::size_t line;       // of the command in the log
    std::size_t bytes = 0;  // of the command and the pieces
  };

  // The exchanges of `unit` in the log `log` reads; `unit` may be empty
  // when the records read while loading are of one unit only. Throws
  // ReplayError: a line that cannot be read before the first exchange is
  // whole, no such unit, several and none chosen, no command sent.
  Replay(std::unique_ptr<std::istream> log, const std::string& unit);
  static Replay load(const std::string& path, const std::string& unit);

  // The exchange that answers `command` (a frame as received), or null; what
  // is to be reported is added to `notes`. It stays valid until the next call.
  const Exchange* answer(const unsigned char* command, std::size_t n,
                         std::vector<std::string>& notes);

  const std::string& unit() const { return unit_; }
  // Exchanges read ahead and not played yet.
  std::size_t exchanges_ahead() const { return ahead_.size(); }

 private:
  // Reads the next record of the log, keeping what belongs to the unit;
  // false at the end of the recording. What is to be reported goes to `notes`.
  bool read_record(std::vector<std::string>& notes);
  // Reads until exchange `i` ahead is whole, or the recording or the
  // look-ahead ends; whether it is there.
  bool read_ahead_to(std::size_t i, std::vector<std::string>& notes);
  bool whole(std::size_t i) const { return i + 1 < ahead_.size() || (i < ahead_.size() && ended_); }
  std::string units_seen_text() const;

  std::unique_ptr<std::istream> log_;
  std::string unit_;
  bool unit_chosen_ = true;  // false: the one the log starts with
  bool loading_ = false;     // a line that cannot be read, or another unit, is refused
  std::size_t line_ = 0;     // lines read
  bool ended_ = false;       // the log ended, or a line that cannot be read
  std::deque<Exchange> ahead_;
  std::optional<Exchange> last_;         // the exchange played last
  std::int64_t last_t_us_ = 0;           // of the unit's last record read
  std::vector<std::string> units_seen_;  // a few, for the messages
  bool other_unit_reported_ = false;
  bool cut_reported_ = false;  // an exchange held more than kReplayExchangeBytes
};

// How a replay's pieces are timed.
struct ReplayTiming {
  bool as_recorded = true;  // at their recorded gaps; false: at once
  // Every recorded gap longer than this is cut to it.
  std::optional<std::chrono::microseconds> max_gap;
};
// A recorded gap this long that the player waits out is reported first.
inline constexpr std::chrono::seconds kLongReplayGap{10};

// "11 d 2 h", "3 min 20 s", "45 s", "1.5 s", "200 ms".
std::string duration_text(std::chrono::microseconds d);
// "500ms", "10s", "5min" (or "5m"), "2h", "1d", or plain seconds ("90",
// "1.5"); none for anything else, a negative one included.
std::optional<std::chrono::microseconds> parse_duration(std::string_view text);

// A unit whose answers are this many bytes behind hears no more commands
// until it has caught up, as its input would overrun.
inline constexpr std::size_t kMaxBacklogBytes = 4096;

class Simulator {
 public:
  Simulator(Scenario scenario, Options options);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  // The line: commands are read from `in_fd`, answers written to `out_fd`
  // (the same fd for a pty master). Neither is owned; both must be
  // non-blocking. -1 detaches.
  void attach(int in_fd, int out_fd);
  int fd() const { return in_fd_; }

  // Reads what fd() holds; false once the input has ended (end of file or
  // a read error).
  bool on_readable();
  std::optional<Clock::time_point> next_deadline() const;
  void on_timer(Clock::time_point now);

  // The clock read when commands arrive; steady_clock unless set. nullptr
  // restores it.
  void set_clock(std::function<Clock::time_point()> now);
  void set_trace(Trace trace) { trace_ = std::move(trace); }
  // From now on every command is answered from `replay` instead of the
  // scenario: its pieces at their recorded gaps after the command came, or
  // at once (`timing`). Each goes out whole, as the recording's times
  // already hold the line's pace. What is to be reported goes to `report`,
  // a wait on a recorded gap of kLongReplayGap or more among it.
  void set_replay(Replay replay, ReplayTiming timing,
                  std::function<void(const std::string&)> report);

  // The next `count` answers carry `fault`, after any injected before.
  void inject(Fault fault, int count = 1);

  // Takes received command bytes and queues what they call for; the core
  // of on_readable(). Every command is answered, in the order received,
  // after whatever is still being sent. When pacing, an answer starts no
  // sooner than the command's own characters take to arrive at the baud
  // rate, as a unit can answer only once it has heard the whole command.
  void receive(const unsigned char* bytes, std::size_t n);
  // The answer bytes queued and not yet written.
  std::size_t pending() const;

  const Record& truth() const { return truth_; }
  const State& state() const { return player_.state(); }
  std::size_t step_index() const { return player_.step_index(); }

  struct Counters {
    unsigned long commands = 0;  // valid commands addressed here
    unsigned long answers = 0;   // answers queued (faulted ones included)
    unsigned long faults = 0;
    unsigned long bad_commands = 0;  // frames refused by the decoder
    unsigned long other_address = 0;
    unsigned long rounds = 0;      // rounds begun: 0x41 commands, repeats aside
    unsigned long unheard = 0;     // commands dropped while kMaxBacklogBytes behind
    unsigned long unrecorded = 0;  // replaying: commands the recording did not answer
  };
  const Counters& counters() const { return counters_; }

 private:
  struct Chunk {
    std::vector<unsigned char> bytes;
    Clock::time_point not_before;
  };
  Clock::time_point now() const;
  void answer(const unsigned char* command, std::size_t info_size);
  void play(const unsigned char* command, std::size_t n);
  Clock::time_point heard_at() const;
  bool overrun();
  void reply(std::uint8_t rtn, std::uint8_t cid2, const std::vector<unsigned char>& payload,
             std::size_t truth_offset);
  void queue(const ryv::frame::Header& header, const std::vector<unsigned char>& info, Fault fault);
  Fault next_fault();
  void flush_due(Clock::time_point now);
  std::chrono::nanoseconds byte_time() const;

  Options options_;
  ScenarioPlayer player_;
  Record truth_{};
  Counters counters_;
  ryv::frame::Decoder decoder_;
  std::vector<Fault> injected_;
  std::mt19937 rng_;
  std::vector<Chunk> out_;                     // in order; the first is written when due
  std::size_t out_offset_ = 0;                 // bytes of out_.front() already written
  Clock::time_point next_byte_at_{};           // when pacing lets the next byte go
  std::optional<Clock::time_point> retry_at_;  // the line was full
  std::array<std::uint8_t, kStatusBytes> status_reported_{};  // as the last 0x44 answer had it
  std::vector<unsigned char> command_raw_;  // the command being answered, as received
  int last_cid2_ = -1;                      // of the last command addressed here
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::function<Clock::time_point()> now_;
  Trace trace_;
  std::optional<Replay> replay_;
  ReplayTiming replay_timing_;
  std::function<void(const std::string&)> report_;
};

// A listening socket for a TCP client of the simulator, as a serial device
// server offers: `spec` is tcp:[HOST:]PORT or rfc2217:[HOST:]PORT (HOST the
// loopback address when not given, PORT 0 one the kernel picks). Returns
// the descriptor and sets `ready` to what was bound (tcp:ADDRESS:PORT, or
// rfc2217:...), or -1 with `error` saying why.
int listen_tcp(const std::string& spec, std::string& ready, std::string& error);

// A pseudo-terminal pair in raw mode: the simulator serves `master`; the
// transport opens `slave_path`. The pair also holds the slave open, so the
// master never sees a hang-up while the transport reopens its port.
class PtyPair {
 public:
  // Throws std::system_error on failure.
  PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;
  ~PtyPair();
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  // Closes both ends: the slave device goes away.
  void close();

 private:
  int master_ = -1;
  int slave_keep_ = -1;
  std::string slave_path_;
};

}  // namespace nxr_sim
