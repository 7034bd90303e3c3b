// line/: the serial line to a unit, below the host framework (host/) and
// shared with the simulator (sim/), which needs nothing else of the host.
//
// It owns the line interface (Line, below), the frame codec
// (frame_codec.h: encoding, and a decoder that takes the byte stream split
// anywhere), the termios port with its one-process lock, a Line of a real
// serial line (serial_port.h), the wire trace for people (wire_trace.h) and
// the little-endian helpers the records are read and written with
// (le_bytes.h). Nothing here knows a device or the host's services; it is
// built as the static library ryv_line, linked whole into libryv.so.
#pragma once

#include <cstddef>
#include <string>

// Parity of the serial line, as the port is opened with it. Part of the
// framework's device interface (RyvSPDevice::parity), hence global.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };

namespace ryv::line {

// One serial line as the transport uses it: opened, written, read and
// flushed without blocking. One implementation per medium; the device
// (RyvSPDevice) owns the Line it opens. Copying is deleted: a Line is one
// open port.
class Line {
 public:
  Line() = default;
  virtual ~Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // True when open; otherwise false with `error` saying what failed.
  virtual bool open(std::string& error) = 0;
  // As ::read and ::write: the bytes moved, or -1 with errno set (EAGAIN
  // when nothing can move now). REQUIRES: open.
  virtual long read(unsigned char* bytes, std::size_t n) = 0;
  virtual long write(const unsigned char* bytes, std::size_t n) = 0;
  // Drops what was received and not yet read.
  virtual void flush_input() = 0;
  virtual void close() = 0;
  // The descriptor the host loop waits on; -1 while closed.
  virtual int fd() const = 0;
};

}  // namespace ryv::line
