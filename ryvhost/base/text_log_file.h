// A file the host writes one whole line at a time, for others to read
// while it runs: the call trace and the wire log.
//
// Created (mode 0640) or truncated; a symbolic link in its place is
// refused. Each line reaches the file at once, so the file ends at the last
// line even when the program does not. A write that fails (a full disk, a
// file-size limit) is reported on the host log once, and nothing more is
// written.
//
// Threads: one writer.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "ryvhost/base/host_log.h"

namespace ryvhost {

class TextLogFile {
 public:
  // `what` names the file in messages ("the trace"). Throws
  // std::runtime_error. REQUIRES: `log` outlives this object.
  TextLogFile(const std::filesystem::path& file, std::string what, HostLog& log);
  ~TextLogFile();
  TextLogFile(const TextLogFile&) = delete;
  TextLogFile& operator=(const TextLogFile&) = delete;

  // REQUIRES: `line` ends with '\n'.
  void write(std::string_view line);
  void flush();
  // Goes on in the file now at the path, created if it was moved away,
  // appended to otherwise. Throws std::runtime_error, and the file in use
  // stays.
  void reopen();
  bool failed() const { return failed_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void check(bool written);

  std::filesystem::path path_;
  std::string what_;
  HostLog& log_;
  std::FILE* file_;
  bool failed_ = false;
};

}  // namespace ryvhost
