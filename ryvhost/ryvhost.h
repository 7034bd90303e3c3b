// ryvhost: the host program that loads device plug-ins and runs them.
//
// ryvhost/ owns the program around the framework of host/: the site
// configuration (site_config), loading plug-ins (plugin_library), one
// unit's device, services and round schedule (unit, unit_services), the
// alarm table (alarm_table), the history database (history_store over
// sqlite_db, written through history_writer), the host's log lines
// (host_log), the call trace (trace_writer), the files the host writes
// (private_file), the one-thread loop over ports and deadlines
// (event_loop), the watchdog over device calls (call_watchdog), the
// screen and the line output (live_view, line_output), the host's reading
// of records for display (record_catalog), the NUT server's sockets
// (nut_server, speaking nut/'s protocol) and its view of the units
// (nut_upses), the HTTP side (http_server on libmicrohttpd, answering from
// http_api: the dashboard page, the metrics of metrics_text and the JSON
// API, over the live view of the units, live_units), the listening sockets
// both servers share (listen_socket), publishing to an MQTT broker
// (mqtt_publisher, with the topics and payloads of mqtt_payloads), the
// programs run on alarm events
// (alarm_hooks), and the command line with its sub-commands (main.cpp,
// commands.h).
//
// What the host knows of the NXR unit itself sits in one place only,
// nxr_unit: the catalog of its record (from the device's own tables) and
// its simulator (sim/) as the line of a unit with a "simulator" member.
// Everything else here works with any device type the plug-ins bring.
//
// Threads: everything, device calls and signal queries included, runs on
// the thread of EventLoop::run(); the watchdog's thread only watches it,
// and ends the process on a stop signal while a device call is stuck.
#pragma once

namespace ryvhost {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace ryvhost
