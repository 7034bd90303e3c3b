#include "ryvhost/plugin_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace ryvhost {
namespace {

using GetProviders = std::vector<std::shared_ptr<Provider>> (*)();

std::filesystem::path checked_file(const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(file, ec);
  if (ec) throw PluginError("plug-in " + file.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw PluginError("plug-in " + file.string() + ": not a regular file");
  if ((st.st_mode & S_IWOTH) != 0)
    throw PluginError("plug-in " + file.string() + ": anyone may write it; refusing to load it");
  return real;
}

}  // namespace

PluginLibrary::PluginLibrary(const std::filesystem::path& file) : file_(checked_file(file)) {
  handle_ = ::dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw PluginError("plug-in " + file.string() + ": " + ::dlerror());
  ::dlerror();
  void* symbol = ::dlsym(handle_, "get_providers");
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    ::dlclose(handle_);
    throw PluginError("plug-in " + file.string() +
                      ": no get_providers: " + (why != nullptr ? why : "null symbol"));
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
