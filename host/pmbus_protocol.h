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
// process_payload(); any other goes to process_error() and is counted. No
// confirmed answer within the answer time-out (or a silence of more than the
// gap time-out inside an answer), a refused answer, or an answer that
// process_payload() rejected makes it send the same command again; after
// `retries` repeats fail_count grows, the host is told
// (HostServices::round_abandoned) and the round is dropped until the next
// RefreshStatus(). Stale input is flushed before every command is sent
// (unless the answer just accepted ended the port's input: a read that took
// all the port held and ended with that answer leaves nothing to flush, and
// the flush would cost a system call per exchange), and every frame in both
// directions goes to HostServices::wire_frame.
//
// Settings (the member "transport" of the device's settings document; all
// optional, defaults in brackets):
//   "address"            0..255    [1]      ADR of the unit
//   "version"            0..255    [32]     VER byte sent (0x20)
//   "answer_timeout_ms"  1..60000  [1000]   for the first byte of an answer
//   "gap_timeout_ms"     1..10000  [100]    between bytes of an answer
//   "retries"            0..10     [3]      repeats of a command before giving up
//   "port": {
//     "device"  path               [""]     no port configured when empty
//     "baud"    1200 .. 115200     [the device's baud_rate] a standard rate
//     "parity"  "none"|"odd"|"even" ["none"]
//   }
// A missing "transport" means all defaults. The port's members set the
// device's port_path, baud_rate and parity; one left out leaves its
// attribute as it is (the defaults above on a new device). A value out of
// range is reported on standard error and InitSetting() returns false with
// nothing taken; an unknown member is reported and ignored.
//
// HostServices::command hears of every command the device asks for; the
// repeats show in the wire trace and the counters.
//
// Threads: runs on the host thread that drives the device; never blocks.
// The host loop polls port_fd() (re-read it every turn: the port closes when
// it fails and reopens on the next command) and calls on_readable() and
// on_timer() as they fall due.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/frame_codec.h"
#include "host/ryv_device.h"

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
  // Call when port_fd() is readable: reads what the port holds and feeds
  // process().
  void on_readable();
  // When on_timer() must next be called; nullopt while nothing is pending.
  std::optional<Clock::time_point> next_deadline() const;
  // Handles every time-out due at `now`: repeats the outstanding command or,
  // past the retry limit, abandons the round.
  void on_timer(Clock::time_point now);

  // True while a command is outstanding.
  bool IsProcessing() override;
  // Also marks the round in flight complete when called from process_payload().
  bool Reset() override;

  // The clock the transport reads when it sends and receives; the host
  // loop's steady clock unless a test sets another. nullptr restores it.
  void set_clock(std::function<Clock::time_point()> now);

  struct Settings {
    int address = 1;
    int version = 0x20;
    int answer_timeout_ms = 1000;
    int gap_timeout_ms = 100;
    int retries = 3;
  };
  const Settings& settings() const { return settings_; }

  // What the line has carried since construction.
  struct Counters {
    unsigned long commands = 0;     // frames sent, repeats included
    unsigned long repeats = 0;
    unsigned long answers = 0;      // confirmed answers handed to process_payload()
    unsigned long rejected = 0;     // of those, rejected by process_payload()
    unsigned long bad_frames = 0;   // refused by the frame checks
    unsigned long unconfirmed = 0;  // valid frames of another address or command type
    unsigned long rtn_errors = 0;   // confirmed answers with RTN other than 0
    unsigned long stray = 0;        // frames while no command was outstanding
    unsigned long timeouts = 0;     // answer and gap time-outs
    unsigned long abandoned = 0;    // rounds given up past the retry limit
  };
  const Counters& counters() const { return counters_; }

  unsigned char* rx_frame = nullptr;  // valid while process_payload() runs
  int current_cmd = 0;                // code of the command whose answer is awaited
  std::uint8_t transport_option = 0;

 private:
  struct Outstanding {
    std::uint8_t cid1 = 0;
    std::uint8_t cid2 = 0;
    int attempts = 0;  // sends of this command so far
    Clock::time_point answer_deadline{};
  };

  Clock::time_point now() const;
  void send_frame();
  void handle_frame();
  void refuse(const std::string& why);
  void attempt_failed(const std::string& why);
  void trace_received(const std::string& result);
  std::string command_name() const;

  Settings settings_;
  Counters counters_;
  std::function<Clock::time_point()> now_;
  ryv::frame::Decoder decoder_;
  std::vector<unsigned char> tx_frame_;  // the outstanding command, for repeats
  std::optional<Outstanding> outstanding_;
  Clock::time_point gap_deadline_{};
  unsigned long sent_generation_ = 0;  // grows with every command sent
  bool in_payload_ = false;
  bool round_completed_ = false;
  bool read_took_all_ = false;  // the bytes in process() are all the port held
  bool input_drained_ = false;  // the frame being handled ended them
};
