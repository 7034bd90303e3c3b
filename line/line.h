// line/: the serial line to a unit, below the host framework (host/) and
// shared with the simulator (sim/), which needs nothing else of the host.
//
// It owns the frame codec (frame_codec.h: encoding, and a decoder that
// takes the byte stream split anywhere), the termios port with its
// one-process lock (serial_port.h), the wire trace for people
// (wire_trace.h) and the little-endian helpers the records are read and
// written with (le_bytes.h). Nothing here knows a device or the host's
// services; it is built as the static library ryv_line, linked whole into
// libryv.so.
#pragma once

// Parity of the serial line, as the port is opened with it. Part of the
// framework's device interface (RyvSPDevice::parity), hence global.
enum EnumParity { PARITY_NONE = 0, PARITY_ODD = 1, PARITY_EVEN = 2 };
