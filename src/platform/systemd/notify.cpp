#include "platform/systemd/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>
#include <system_error>

namespace velto::systemd {

ErrorPtr notify_ready() {
  // 0 keeps NOTIFY_SOCKET in the environment: nothing else of the process reads it, and a
  // later status message could still use it.
  const int r = sd_notify(0, "READY=1");
  if (r >= 0) return nullptr;
  const std::error_code code(-r, std::system_category());
  return make_error(code, "sd_notify READY=1: " + code.message());
}

}  // namespace velto::systemd
