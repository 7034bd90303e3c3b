#include "ryvhost/base/text_log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ryvhost/base/private_file.h"

namespace ryvhost {

namespace {

std::FILE* open_lines(const std::filesystem::path& file, int flags, const std::string& what) {
  const int fd = open_private_file(file, O_WRONLY | flags, what);
  std::FILE* stream = ::fdopen(fd, "w");
  if (stream == nullptr) {
    const int err = errno;
    ::close(fd);
    throw std::runtime_error("cannot write " + what + " " + file.string() + ": " +
                             std::strerror(err));
  }
  std::setvbuf(stream, nullptr, _IOLBF, 1 << 16);
  return stream;
}

}  // namespace

TextLogFile::TextLogFile(const std::filesystem::path& file, std::string what, HostLog& log)
    : path_(file), what_(std::move(what)), log_(log), file_(open_lines(file, O_TRUNC, what_)) {}

TextLogFile::~TextLogFile() { std::fclose(file_); }

void TextLogFile::reopen() {
  std::FILE* next = open_lines(path_, O_APPEND, what_);
  std::fclose(file_);
  file_ = next;
}

void TextLogFile::write(std::string_view line) {
  if (!failed_) check(std::fwrite(line.data(), 1, line.size(), file_) == line.size());
}

void TextLogFile::flush() {
  if (!failed_) check(std::fflush(file_) == 0);
}

void TextLogFile::check(bool written) {
  if (written && std::ferror(file_) == 0) return;
  const int err = errno;
  failed_ = true;
  log_.line(Priority::error, "cannot write " + what_ + " " + path_.string() + ": " +
                                 std::strerror(err) + "; it ends here");
}

}  // namespace ryvhost
