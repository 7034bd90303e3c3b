// Test fixtures: a fresh temporary directory, removed with everything in it
// on destruction (ScratchDir), and one that is also the process's working
// directory for the fixture's life, for code that reads files by relative
// path (ScratchWorkingDir: one at a time per process, the working directory
// is global; the previous one comes back on destruction).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace ryv::testing {

class ScratchDir {
 public:
  // Made as `prefix` plus six random characters in `parent`, the system's
  // temporary directory unless given. Throws std::system_error.
  explicit ScratchDir(
      const std::string& prefix = "ryv-test",
      const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
    std::string pattern = (parent / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScratchWorkingDir {
 public:
  explicit ScratchWorkingDir(const std::string& prefix = "ryv-test")
      : previous_(std::filesystem::current_path()), dir_(prefix), root_(dir_.path()) {
    std::filesystem::current_path(root_);
  }
  ~ScratchWorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  ScratchWorkingDir(const ScratchWorkingDir&) = delete;
  ScratchWorkingDir& operator=(const ScratchWorkingDir&) = delete;

  // Writes `content` to `relative` (folders made as needed), replacing it.
  void write(const std::string& relative, const std::string& content) const {
    const std::filesystem::path path = root_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }
  void make_dir(const std::string& relative) const {
    std::filesystem::create_directories(root_ / relative);
  }

 private:
  std::filesystem::path previous_;
  ScratchDir dir_;  // removed after the working directory is given back
  const std::filesystem::path& root_;
};

}  // namespace ryv::testing
