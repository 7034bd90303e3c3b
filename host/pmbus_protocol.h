// The command/answer transport of a serial device.
//
// A PMBusProtocol device sends one command frame at a time
// (write_pmbus_cmd) and hands every complete answer to its process_payload()
// hook, with rx_frame pointing at the decoded answer:
//
//   byte 0 VER, 1 ADR, 2 CID1, 3 RTN, 4..5 length value L (least significant
//   byte first), 6 onward the INFO bytes (6 is the data flag, the payload
//   starts at 7 and holds L/2 - 1 bytes).
//
// The transport keeps one command outstanding at a time and owns its
// time-outs and repeats. Integrity (marks, hex, length, checksums: the frame
// codec) and confirmation (the answer's ADR and CID1 belong to the command
// outstanding, RTN is 0) are separate checks. Only a confirmed answer reaches
// process_payload(); any other goes to process_error() and is counted.
//
// A unit answers every command it receives, so the one rule that keeps each
// answer in its slot is that no copy of a command goes out while an answer
// to an earlier copy may still come:
//   - A refused frame (broken, of another address or CID1, or an answer
//     process_payload() rejected) ends nothing: the transport listens on
//     until the answer time-out, and a good answer before it is taken.
//   - An attempt ends at the answer time-out (a frame in progress may finish
//     within the gap time-out, but no attempt outlasts the time-out plus the
//     announced frame's own time on the line plus the margin
//     min(gap_timeout_ms, 1000)), or with an RTN error from the unit.
//   - Before a repeat the line must have been quiet for quiet_ms, and input
//     is flushed; an answer that arrives in that wait is the answer of the
//     copy sent and is taken. A line that does not fall quiet within one
//     more answer time-out gives the round up.
//   - After an answer to a command sent more than once, the next command
//     waits until a frame has come for every other copy (each dropped as a
//     duplicate), or until the last copy's answer time-out has passed and
//     the last copy's answer would be as late as this one was after the
//     first copy, plus the answer's own time on the line and the margin.
//   - A frame byte for byte the answer just taken is that answer again (a
//     line or unit that sent it twice) when it ends before the next
//     command's answer could have (the command's own time on the line plus
//     the frame's, less 5 %), and is dropped once as a duplicate. Ending
//     later, it may still be either: the host reads late under load, a
//     copy may come a little behind the answer, and a table's entries
//     repeat (on a real unit most of them do). No wait tells them apart
//     when the next answer is late or missing, so what the command
//     answered the last time decides (ReadPacing::answered_alike_before):
//       * It answered the same bytes as the command before it (an entry
//         alike the one before): the frame is taken in the read that
//         brought it, when nothing follows it there. Were it the copy, it
//         holds what this entry held the last time; this command's own
//         answer, when it comes, is the same bytes again for the next
//         command, and so on to the end of the run of alike entries, where
//         the next rule drops it.
//       * It answered otherwise: the frame is the last answer again and is
//         dropped as a duplicate, and the transport listens on. Were it
//         this command's after all (its table changed), the time-out and
//         the repeat fetch it again: an answer time-out, a quiet wait and
//         the last copy's answer time-out (the first copy's answer may
//         still be owed), about 2.3 s with the defaults, once, when a
//         table changes so.
//       * Not known (the command's first answer since the transport was
//         set up): the unit answers every command, so were the frame the
//         answer again, this command's own answer would still come, within
//         the unit's turnaround. The frame is taken once the line has been
//         seen to hold nothing behind it at or after the moment a frame
//         behind it would have begun to show (`behind_shows_by`: the
//         command's own time on the line, or on a line that paces the
//         frame's if that is longer, as a unit that sent the answer twice
//         may answer only once it has sent it; plus the latest start of an
//         answer after its command's end among the last kStartsKept seen on
//         this line; plus one character and a millisecond), and dropped as
//         a duplicate when a frame comes behind it before. On a paced line
//         that costs nothing while the spread of the unit's turnaround is
//         less than the command's own time on the line (21 ms at 9600
//         bit/s): the frame is read when it is due, past that moment. On a
//         line faster than its speed (a pseudo-terminal, a network) it
//         costs the spread of the recent turnarounds plus the margin. With
//         no start seen yet, or bytes behind the frame that begin none, the
//         line must be quiet behind it for quiet_ms. Starts are taken from
//         answers to one copy, in its time, with nothing before them, whose
//         first bytes the host saw by watching the port or found partial
//         by a timed read (an upper bound either way). A held frame behind
//         which the line does not fall quiet within an answer time-out is
//         dropped.
//     So in rounds after the first a table entry that repeats costs
//     nothing, on any line. What is not told apart: a copy of the last
//     answer that comes when this command's answer is late or missing, in
//     the first round, and a copy that comes just where the unit's table
//     changed so that this entry no longer repeats the one before.
//   - With "echo" "auto", a frame byte for byte the command just sent is the
//     line handing it back (RS-485 adapters do) and is dropped.
// Character times come from the port's baud_rate and parity.
//
// After `retries` repeats fail_count grows, the host is told
// (HostServices::round_abandoned) and the round is dropped until the next
// RefreshStatus(). Stale input is flushed before every command is sent
// (unless the answer just accepted ended the port's input: a read that took
// all the port held and ended with that answer leaves nothing to flush, and
// the flush would cost a system call per exchange), and every frame in both
// directions goes to HostServices::wire_frame.
//
// Settings: the member "transport" of the device's settings document, as
// host/transport_settings.h reads it; the manual (ryvhost.json(5),
// TRANSPORT) lists them. A value out of range is reported on standard
// error and InitSetting() returns false with nothing taken; an unknown
// member is reported and ignored. check_settings() reads a document by the
// same rules without a device, and an unknown member is a fault there: the
// host checks its units' settings with it before any unit starts.
//
// HostServices::command hears of every command the device asks for; the
// repeats show in the wire trace and the counters.
//
// Reading at the line's pace: once a frame has begun, the rest of it is due
// after its own time on the line, from LENGTH once that is in, and before
// that from the size of the last answer to the same command (else the end
// of the header). After a command whose last answers came at the line's
// pace (no sooner than both frames' time on the line), the whole answer is
// due when the quickest of the last eight was complete; one send in 16 is
// watched instead, so that a unit grown quicker is noticed. Until then
// input_fd() is -1 and the next deadline is when the rest is due: the host
// sleeps through the frame's characters instead of waking for each, and
// reads them at once. Nothing there yet: the port is watched again. A line
// that delivers sooner (an adapter's bursts, a pseudo-terminal) is read at
// the same moment; one that pauses is read when the rest was due, and the
// frame is judged then by the same rules (a gap time-out is counted from
// the last read that brought bytes). Every time-out stays as it is.
//
// Threads: runs on the host thread that drives the device; never blocks.
// The host loop polls input_fd() (re-read it every turn: the port closes
// when it fails and reopens on the next command, and is not to be watched
// while a frame's rest is due) and calls on_readable() and on_timer() as
// they fall due.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/read_pacing.h"
#include "host/ryv_device.h"
#include "host/transport_settings.h"
#include "line/frame_codec.h"

class PMBusProtocol : public RyvSPDevice {
 public:
  PMBusProtocol();
  ~PMBusProtocol() override;

  // Reads the transport's own settings from the device's settings document.
  bool InitSetting(const Json::Value& settings) override;
  // Received bytes of the line.
  int process(unsigned char* bytes, unsigned long len) override;
  // The answer in rx_frame: 1 accepted (or nothing awaited), 0 rejected or
  // round complete.
  virtual int process_payload() = 0;
  // An answer that failed its checks or carried an error code.
  virtual void process_error();

  // Sends one command frame to the device; `data` (n bytes) is read during
  // the call only.
  int write_pmbus_cmd(unsigned char cid1, unsigned char cid2);
  int write_pmbus_cmd(unsigned char cid1, unsigned char cid2, const unsigned char* data, int n);

  // The host loop drives the transport; nothing here blocks.
  using Clock = std::chrono::steady_clock;
  // The descriptor to wait on for input: port_fd(), or -1 while the rest of
  // a frame is not yet due (the next deadline is when it is).
  int input_fd() const;
  // Call when port_fd() is readable: reads what the port holds and feeds
  // process().
  void on_readable();
  // When on_timer() must next be called; nullopt while nothing is pending.
  std::optional<Clock::time_point> next_deadline() const;
  // Handles every time-out due at `now`: ends an attempt, repeats the
  // outstanding command once the line is quiet, sends a command that waited
  // for the answers still owed, or, past the retry limit, abandons the round.
  void on_timer(Clock::time_point now);

  // True while a command is outstanding (sent, or waiting to be sent).
  bool IsProcessing() override;
  // Also marks the round in flight complete when called from process_payload().
  bool Reset() override;

  // The clock the transport reads when it sends and receives; the host
  // loop's steady clock unless a test sets another. nullptr restores it.
  void set_clock(std::function<Clock::time_point()> now);

  using Echo = ryv::transport::Echo;
  using Settings = ryv::transport::Settings;
  const Settings& settings() const { return settings_; }

  using SettingFault = ryv::transport::SettingFault;
  // The first fault of the document's "transport" as InitSetting() reads
  // it, unknown members included (an object's own before those of the
  // objects in it); nothing when the device would take it.
  static std::optional<SettingFault> check_settings(const Json::Value& document);

  // What the line has carried since construction.
  struct Counters {
    unsigned long commands = 0;  // frames sent, repeats included
    unsigned long repeats = 0;
    unsigned long answers = 0;      // confirmed answers handed to process_payload()
    unsigned long rejected = 0;     // of those, rejected by process_payload()
    unsigned long bad_frames = 0;   // refused by the frame checks
    unsigned long unconfirmed = 0;  // valid frames of another address or command type
    unsigned long rtn_errors = 0;   // confirmed answers with RTN other than 0
    unsigned long stray = 0;        // frames while no command was outstanding
    unsigned long echoes = 0;       // our own command handed back by the line
    unsigned long duplicates = 0;   // an answer again, or one owed to an earlier copy
    unsigned long timeouts = 0;     // answer, gap and attempt time-outs
    unsigned long abandoned = 0;    // rounds given up
    unsigned long reads = 0;        // reads of the port (system calls), empty ones included
  };
  const Counters& counters() const { return counters_; }

  unsigned char* rx_frame = nullptr;  // valid while process_payload() runs
  int current_cmd = 0;                // code of the command whose answer is awaited
  std::uint8_t transport_option = 0;

 private:
  // The command outstanding: what became of the copies sent so far.
  struct Command {
    std::uint8_t cid1 = 0;
    std::uint8_t cid2 = 0;
    int attempts = 0;         // copies sent so far; 0 while it waits for answers owed
    int answered_copies = 0;  // copies the unit answered with an RTN error
    Clock::time_point first_sent_at{};
    Clock::time_point sent_at{};          // of the last copy
    Clock::time_point answer_deadline{};  // of the last copy
    // When the last copy, not written because the line was connecting, is
    // written again.
    std::optional<Clock::time_point> write_retry_at;
    std::string refused;        // why the last frame was refused
    bool behind_other = false;  // a frame or noise came before the answer
  };

  // The phases of the exchange, each with what it alone needs. What a
  // frame received is, and what ends the phase, depend on it; enter() makes
  // every change, and phase_deadline() gives the time each phase ends
  // unless a frame comes first. A command sent is Listening; its answer
  // leads to Idle (or the next command's Listening) or, after repeats, to
  // WaitingForOwedCopies; its answer time-out to QuietBeforeRepeat, then
  // Listening to the repeat or, past the retries, Idle. A frame that may
  // be the last answer again is HoldingDuplicate, which goes back to the
  // phase it came in.
  //
  // Nothing sent, nothing owed: a frame is stray.
  struct Idle {};
  // An answer was taken to a command sent more than once: until `until`, or
  // until `answers` more frames have come, each is another copy's answer
  // and is dropped as a duplicate. The next command (command_, if one is
  // written meanwhile) waits.
  struct WaitingForOwedCopies {
    Clock::time_point until;
    int answers = 0;
  };
  // A copy is out and its answer awaited, until the answer time-out or, a
  // frame in progress, the attempt's limit.
  struct Listening {};
  // The attempt ended: the next copy goes once the line has been quiet for
  // quiet_ms; an answer that comes before is the answer of the copy sent.
  struct QuietBeforeRepeat {
    Clock::time_point attempt_ended;
  };
  // A frame byte for byte the last answer, that could still be this
  // command's answer: taken once the line has shown nothing behind it when
  // a frame behind it would have begun to show (or, not knowing when that
  // is, once it has been quiet for quiet_ms), dropped as a duplicate when a
  // frame comes behind it. The phase it came in goes on once it is dropped,
  // its deadlines held meanwhile.
  struct HoldingDuplicate {
    std::vector<unsigned char> decoded;  // kMaxDecoded bytes, as rx_frame promises
    std::vector<unsigned char> raw;
    Clock::time_point arrived{};
    std::optional<Clock::time_point> shown;     // when its first bytes were seen
    std::optional<Clock::time_point> clear_at;  // behind_shows_by() when it came
    bool bytes_behind = false;                  // a later read brought any
    // Held in the quiet before a repeat, which began then; else listening.
    std::optional<Clock::time_point> attempt_ended;
  };
  using Phase =
      std::variant<Idle, WaitingForOwedCopies, Listening, QuietBeforeRepeat, HoldingDuplicate>;
  // Whether a frame in progress is kept across the change of phase. A copy
  // sent and a round given up drop it: it belongs to no copy now out.
  enum class FrameInProgress : std::uint8_t { kKept, kDropped };

  Clock::time_point now() const;
  Clock::duration char_time() const;
  Clock::duration margin() const;
  Clock::duration frame_allowance() const;
  Clock::time_point gap_limit() const;
  Clock::time_point attempt_limit() const;
  Clock::time_point quiet_limit(const QuietBeforeRepeat& quiet) const;
  Clock::time_point repeat_at(const QuietBeforeRepeat& quiet) const;
  Clock::time_point held_until(const HoldingDuplicate& held) const;
  Clock::time_point held_limit(const HoldingDuplicate& held) const;
  void enter(Phase next, FrameInProgress frame = FrameInProgress::kKept);
  std::optional<Clock::time_point> phase_deadline() const;
  bool in_attempt() const;
  bool in_quiet_wait() const;
  void send_frame();
  void write_command();
  void handle_frame(Clock::time_point arrived, std::optional<Clock::time_point> shown);
  bool is_echo() const;
  bool before_any_answer(Clock::time_point arrived, std::size_t raw_size) const;
  bool repeats_last_answer() const;
  void take_answer(unsigned char* decoded, const unsigned char* raw, std::size_t raw_size,
                   Clock::time_point arrived, std::optional<Clock::time_point> shown);
  void drop_duplicate();
  void hold(Clock::time_point arrived, std::optional<Clock::time_point> shown,
            std::optional<Clock::time_point> clear_at);
  static Phase held_in(const HoldingDuplicate& held);
  void drop_held();
  void take_held();
  void break_frame(const char* why);
  std::optional<Clock::time_point> behind_shows_by(std::size_t raw_size) const;
  void learn_start(Clock::time_point shown);
  void refuse(const std::string& why);
  void attempt_failed(const std::string& why, Clock::time_point at);
  void give_up(const std::string& why);
  void settle_owed();
  void trace_received(const std::string& result);
  std::string command_name() const;

  Settings settings_;
  Counters counters_;
  std::function<Clock::time_point()> now_;
  ryv::frame::Decoder decoder_;
  std::vector<unsigned char> tx_frame_;  // the outstanding command, for repeats
  std::optional<Command> command_;
  Phase phase_;
  std::vector<unsigned char> last_answer_;   // as received, for the duplicate check
  std::vector<unsigned char> taken_answer_;  // the one being handled
  bool last_answer_repeated_ = false;        // its one duplicate was dropped
  bool last_answer_in_time_ = false;         // it came no sooner than the line's speed allows
  Clock::time_point gap_deadline_{};
  bool scheduled_read_ = false;  // the read in progress is on_timer's, not the port's
  // While process() handles received bytes: when they were read.
  std::optional<Clock::time_point> reading_at_;
  ReadPacing pacing_;
  // When the first bytes of the frame in progress were seen: by a read
  // the port's wake-up called for, or by a timed read that found it
  // partial. Unset while no frame is in progress or it began unseen.
  std::optional<Clock::time_point> frame_shown_at_;
  // How long after its command's own time on the line the last answers
  // began to show: the unit's turnaround and the line's delay, as this
  // host sees them (negative on a line faster than its speed).
  static constexpr std::size_t kStartsKept = 32;
  std::array<Clock::duration, kStartsKept> starts_{};
  std::size_t start_count_ = 0;  // seen so far; at most kStartsKept kept
  Clock::time_point last_received_{};
  unsigned long sent_generation_ = 0;     // grows with every command sent
  unsigned long command_generation_ = 0;  // grows with every command written
  bool in_payload_ = false;
  bool round_completed_ = false;
  bool read_took_all_ = false;  // the bytes in process() are all the port held
  bool input_drained_ = false;  // the frame being handled ended them
};
