// Files the host writes: the trace, the device log, the history database
// with its -wal and -shm, and the database's lock file.
//
// None is opened through a symbolic link standing in its place: whoever
// planted the link would have the host write wherever it points. A file the
// host creates gets mode 0640 (the owner writes, its group reads), whatever
// the umask.
//
// Threads: any.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace ryvhost {

inline constexpr mode_t kPrivateFileMode = 0640;

// Opens `file` with `flags` (O_WRONLY | O_TRUNC, O_RDWR, ...), creating it
// when missing. Returns the descriptor, close-on-exec. Throws
// std::runtime_error "cannot write <what> <file>: <why>", also when the file
// is a symbolic link.
int open_private_file(const std::filesystem::path& file, int flags, const std::string& what);

// Throws std::runtime_error "<file> is a symbolic link; ..." when it is one;
// a missing file is fine.
void refuse_link(const std::filesystem::path& file);

// Adds group write and every bit of others to the process's umask, so that
// nothing it creates, SQLite's files included, is writable by the group or
// open to others. Call once, before any file is created.
void restrict_umask();

}  // namespace ryvhost
