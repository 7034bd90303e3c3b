// ryvhost: the host program that loads device plug-ins and runs them.
//
// ryvhost/ owns the program around the framework of host/, in wings, each
// a folder, a library and a row of the layer table (layers/), lowest
// first; a wing includes only those below it:
//
//   base/     the one-thread loop over ports and deadlines (event_loop),
//             listening sockets (listen_socket, acceptor), the files the
//             host writes (private_file, text_log_file), the host's log lines
//             (host_log), text as terminals and messages show it
//             (text_format, on text/)
//   config/   the site configuration: every member's parse and check
//             (site_config, read with jsonread/), the MQTT topics it
//             allows (mqtt_topics)
//   devices/  the one place that knows device types (device_types): each
//             type's record catalog and NUT variables; the NXR's, and its
//             simulator as a unit's line, in nxr_unit, the only files that
//             include nxr/ and sim/
//   model/    what a unit is to the host: its state (unit_state), its
//             alarm table and events, the words for them (alarm_words),
//             a record read by its catalog (decoded_record)
//   history/  the history database (history_store over sqlite_db), its
//             records in runs (record_tables, record_block), written
//             through history_writer, read off the loop by history_reader,
//             checkpointed by history_checkpointer; what outlets may do
//             with it (history_access)
//   core/     a unit: its device from a plug-in (plugin_library), its
//             services and round schedule (unit, unit_services), the
//             watchdog over device calls (call_watchdog), the device log,
//             the call trace and the wire log
//   local/    what the host shows where it runs: the live screen
//             (live_screen, terminal_mode) and the line output
//   net/      the network outlets' seam (outlet) and the view of the units
//             they share (live_units, with its metrics_text); below it,
//             each outlet alone: nut/ (the NUT server), http/ (dashboard,
//             metrics, JSON API), mqtt/ (publishing to a broker)
//   system/   the host on its system: programs run on alarm events
//             (alarm_hooks), the service manager (service_notify)
//   app/      the command line and its commands (main.cpp, commands.h):
//             the run, which puts the wings together (run_command, with
//             the table of outlets, outlet_table), and the reports
//   tests/    the whole program's tests
//
// Threads: everything, device calls and signal queries included, runs on
// the thread of EventLoop::run(); the watchdog's thread only watches it,
// and ends the process on a stop signal while a device call is stuck; the
// history's reads and checkpoints have a thread each.
#pragma once

namespace ryvhost {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace ryvhost
