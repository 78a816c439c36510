#pragma once
// Start-up readiness for a service manager: a unit of Type=notify waits for this message before
// it counts the service as started and orders the units that come after it.

#include "platform/error.hpp"

namespace velto::systemd {

// Tells the service manager that the process serves (READY=1 through libsystemd's sd_notify).
// Without NOTIFY_SOCKET in the environment it sends nothing and succeeds, so a process started
// by hand, by the tests or by another supervisor behaves as before. Returns the error when the
// socket named there cannot be reached.
ErrorPtr notify_ready();
// Tells the service manager that the process has begun to stop (STOPPING=1), so that it shows
// the unit as deactivating while the process drains; like notify_ready() without NOTIFY_SOCKET.
ErrorPtr notify_stopping();

}  // namespace velto::systemd
