/*
 * Holds the process-wide default as a plain pointer read at each lookup, with a function-local
 * static standing in while it is null.
 */
#include "host/host_services.h"

namespace ryv {
namespace {

HostServices& builtin_services() {
  static HostServices none;
  return none;
}

HostServices* current_default = nullptr;

}  // namespace

void set_default_services(HostServices* services) { current_default = services; }

HostServices& default_services() {
  return current_default != nullptr ? *current_default : builtin_services();
}

}  // namespace ryv
