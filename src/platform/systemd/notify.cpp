#include "platform/systemd/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

namespace velto::systemd {

namespace {

ErrorPtr notify(const char* state) {
  // 0 keeps NOTIFY_SOCKET in the environment: nothing else of the process reads it, and a
  // later status message still uses it.
  const int r = sd_notify(0, state);
  if (r >= 0) return nullptr;
  const std::error_code code(-r, std::system_category());
  return make_error(code, std::string("sd_notify ") + state + ": " + code.message());
}

}  // namespace

ErrorPtr notify_ready() {
  return notify("READY=1");
}

ErrorPtr notify_stopping() {
  return notify("STOPPING=1");
}

}  // namespace velto::systemd
