// The settings of the history database that the site configuration chooses,
// apart from the database itself so that reading a configuration does not
// pull in SQLite. What each one means: ryvhost/history/history_store.h.
#pragma once

namespace ryvhost {

// SQLite's `synchronous`: normal survives a crash of this process, full also
// a power cut.
enum class Synchronous { normal, full };

}  // namespace ryvhost
