#include "ryvhost/core/plugin_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ryvhost {
namespace {

namespace fs = std::filesystem;

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why someone other than root or this process's user could change `st`,
// or empty when nobody could. `what` names it in the reason ("it", "its
// folder /x").
std::string untrusted_because(const struct stat& st, const std::string& what) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me)
    return what + " is owned by uid " + std::to_string(st.st_uid) +
           ", neither root nor the user running the host (uid " + std::to_string(me) + ")";
  // In a sticky folder (as /tmp is) only an entry's owner may rename or
  // remove it; every entry on the path is checked to be root's or ours, so
  // others adding entries there changes nothing of it.
  if (S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0) return {};
  if ((st.st_mode & S_IWOTH) != 0)
    return "anyone may write " + what + " (mode " + mode_text(st.st_mode) + ")";
  if ((st.st_mode & S_IWGRP) != 0)
    return "its group may write " + what + " (mode " + mode_text(st.st_mode) + ")";
  return {};
}

// The plug-in runs with the host's rights, so whoever could change its file
// or any folder on its real path could run code as the host. Accepted: the
// file and every folder up to / owned by root or by the host's user, and
// without a group or other write bit unless the folder is sticky.
fs::path checked_file(const fs::path& file) {
  const std::string name = "plug-in " + file.string() + ": ";
  std::error_code ec;
  const fs::path real = fs::canonical(file, ec);
  if (ec) throw PluginError(name + ec.message());
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw PluginError(name + "not a regular file");
  std::string why = untrusted_because(st, "it");
  for (fs::path dir = real.parent_path(); why.empty(); dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0)
      throw PluginError(name + "folder " + dir.string() + ": " + std::strerror(errno));
    why = untrusted_because(st, "its folder " + dir.string());
    if (dir == dir.root_path()) break;
  }
  if (!why.empty()) throw PluginError(name + why + "; refusing to load it");
  return real;
}

}  // namespace

PluginLibrary::PluginLibrary(const std::filesystem::path& file) : file_(checked_file(file)) {
  handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw PluginError("plug-in " + file.string() + ": " + ::dlerror());
  ::dlerror();
  void* symbol = ::dlsym(handle_, "get_providers");
  if (symbol == nullptr) {
    // The text lives in the loader's buffer, which dlclose frees.
    const char* text = ::dlerror();
    const std::string why = text != nullptr ? text : "null symbol";
    ::dlclose(handle_);
    throw PluginError("plug-in " + file.string() + ": no get_providers: " + why);
  }
  try {
    providers_ = reinterpret_cast<GetProviders>(symbol)();
  } catch (...) {
    ::dlclose(handle_);
    throw;
  }
}

PluginLibrary::~PluginLibrary() {
  providers_.clear();  // their code lives in the library
  ::dlclose(handle_);
}

std::unique_ptr<RyvSPDevice> PluginLibrary::create(const std::string& device_type) const {
  std::string offered;
  for (const auto& provider : providers_) {
    const auto* sp = dynamic_cast<const RyvSPDeviceProvider*>(provider.get());
    if (sp == nullptr) continue;
    std::unique_ptr<RyvSPDevice> device(sp->create());
    if (device == nullptr) continue;
    if (device_type.empty() || device->IsSupportDevice(device_type)) return device;
    offered += (offered.empty() ? "" : ", ") + device->DeviceType();
  }
  if (device_type.empty())
    throw PluginError("plug-in " + file_.string() + " offers no serial device provider");
  throw PluginError("plug-in " + file_.string() + " makes no device of type \"" + device_type +
                    "\"" + (offered.empty() ? "" : " (it makes: " + offered + ")"));
}

std::shared_ptr<PluginLibrary> PluginCache::get(const std::filesystem::path& file) {
  auto it = loaded_.find(file);
  if (it == loaded_.end()) it = loaded_.emplace(file, std::make_shared<PluginLibrary>(file)).first;
  return it->second;
}

}  // namespace ryvhost
