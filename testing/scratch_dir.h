// Test fixture: a fresh temporary directory that is the process's working
// directory for the fixture's life, for code that reads files by relative
// path. The previous working directory comes back and the tree is removed on
// destruction. One at a time per process (the working directory is global).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace ryv::testing {

class ScratchWorkingDir {
 public:
  ScratchWorkingDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "ryv-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::current_path(root_);
  }
  ~ScratchWorkingDir() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
    std::filesystem::remove_all(root_, ignored);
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
  std::filesystem::path root_;
};

}  // namespace ryv::testing
