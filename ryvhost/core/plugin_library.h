// A device plug-in loaded with dlopen, and the devices it makes.
//
// The library stays loaded while a PluginLibrary holds it; every device it
// made must be destroyed first (Unit keeps its library alive for that). The
// file must be a regular file that only root or the host's user can change,
// neither through the file nor through any folder on its real path; it is
// loaded by its absolute path, so the loader never searches for it.
//
// Threads: the host thread only.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/ryv_device.h"

namespace ryvhost {

class PluginError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PluginLibrary {
 public:
  // Loads the file and asks it for its providers. Throws PluginError.
  explicit PluginLibrary(const std::filesystem::path& file);
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // A new device of `device_type` (empty: of the first provider). The
  // caller owns it. Throws PluginError when no provider makes that type;
  // what a provider throws passes through.
  std::unique_ptr<RyvSPDevice> create(const std::string& device_type) const;
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  void* handle_ = nullptr;
  std::vector<std::shared_ptr<Provider>> providers_;
};

// Loads each file once.
class PluginCache {
 public:
  std::shared_ptr<PluginLibrary> get(const std::filesystem::path& file);

 private:
  std::map<std::filesystem::path, std::shared_ptr<PluginLibrary>> loaded_;
};

}  // namespace ryvhost
