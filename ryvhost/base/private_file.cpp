#include "ryvhost/base/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ryvhost {
namespace {

constexpr const char* kLinkRefused = " is a symbolic link; refusing to write through it";

bool is_link(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

int open_private_file(const std::filesystem::path& file, int flags, const std::string& what) {
  const int fd = ::open(file.c_str(), flags | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd >= 0) return fd;
  const int err = errno;
  const std::string name = "cannot write " + what + " " + file.string() + ": ";
  // O_NOFOLLOW fails with ELOOP on a link in the last place of the path.
  if (err == ELOOP && is_link(file)) throw std::runtime_error(name + "it" + kLinkRefused);
  throw std::runtime_error(name + std::strerror(err));
}

void refuse_link(const std::filesystem::path& file) {
  if (is_link(file)) throw std::runtime_error(file.string() + kLinkRefused);
}

void restrict_umask() {
  const mode_t previous = ::umask(0);
  ::umask(previous | 027);
}

}  // namespace ryvhost
