// line/: the serial line to a unit, below the host framework (host/) and
// shared with the simulator (sim/), which needs nothing else of the host.
//
// It owns the line interface (Line, below) with its implementations, the
// termios port with its one-process lock (serial_port.h), a serial device
// server's raw TCP port (tcp_line.h) and its RFC 2217 form over Telnet
// (telnet_line.h, on the codec of telnet_codec.h), and an in-memory line
// for tests (memory_line.h); the frame codec (frame_codec.h:
// encoding, and a decoder that takes the byte stream split anywhere); the
// wire trace for people (wire_trace.h); the wire log's text, written by the
// host and played back by the simulator (wire_log.h), with the tap that
// hears what a device reads (Tap, below); and the little-endian helpers the
// records are read and written with (le_bytes.h). Nothing here knows a
// device or the host's services; it is built as the static library
// ryv_line, linked whole into libryv.so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Parity of the serial line, as the port is opened with it. Part of the
// framework's device interface (RyvSPDevice::parity), hence global.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

namespace ryv::line {

// What a line is opened with. A serial port reads all three; a line
// without a speed of its own (a network connection) ignores the baud rate
// and parity.
struct Settings {
  std::string path;  // the device file, or the far end's address
  int baud = 9600;
  EnumParity parity = PARITY_NONE;
};

// One line as the transport uses it: opened, written, read and flushed
// without blocking. One implementation per medium; the device
// (RyvSPDevice) owns its Line and opens and closes it as the port comes
// and goes. Copying is deleted: a Line is one port.
//
// Opening may take time (a name lookup, a network connect): open() then
// reports kPending, fd() becomes writable when the line is ready or has
// failed (or is -1 while a name is looked up: ask again later), and open()
// called again finishes it. The far end going away shows as a read of 0
// or a failed read.
class Line {
 public:
  enum class Opened : std::uint8_t {
    kOpen,     // ready for reads and writes
    kPending,  // under way: call open() again once fd() is writable
    kFailed,   // `error` says why; the line stays closed
  };

  Line() = default;
  virtual ~Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Opens the line, or finishes an open under way; an open line stays as
  // it is and reports kOpen.
  virtual Opened open(const Settings& settings, std::string& error) = 0;
  virtual bool is_open() const = 0;
  // As ::read and ::write: the bytes moved, or -1 with errno set (EAGAIN
  // when nothing can move now); a read of 0 is a hang-up. REQUIRES: open.
  virtual long read(unsigned char* bytes, std::size_t n) = 0;
  virtual long write(const unsigned char* bytes, std::size_t n) = 0;
  // Why the last failed read gave up on the far end, when errno alone does
  // not tell it (the far end broke the line's protocol); empty otherwise.
  virtual std::string failure() const { return {}; }
  // Drops what was received and not yet read; nothing when closed.
  virtual void flush_input() = 0;
  virtual void close() = 0;
  // The descriptor the host loop waits on; -1 while closed.
  virtual int fd() const = 0;
};

// Hears every byte a device reads from its line, as it was read, for a
// wire log (RyvSPDevice::set_tap). Called on the thread that reads.
class Tap {
 public:
  virtual ~Tap() = default;
  virtual void received(const unsigned char* bytes, std::size_t n) = 0;
};

}  // namespace ryv::line
