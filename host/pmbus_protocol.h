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
// Threads: runs on the host thread that drives the device; never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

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

  unsigned char* rx_frame = nullptr;  // valid while process_payload() runs
  int current_cmd = 0;                // code of the command whose answer is awaited
  std::uint8_t transport_option = 0;
};
