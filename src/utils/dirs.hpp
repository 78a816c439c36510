#pragma once
// The node's one directory creator, for the log folders.

#include <sys/types.h>

#include <string>

#include "platform/error.hpp"

namespace velto::utils {

// Creates `path` with every missing parent (`mode`, less the umask). An existing directory is
// success; an existing file in its place is ENOTDIR. A failure carries the system's error and
// the text "mkdir ELEMENT: MESSAGE", naming the element of the path that could not be made.
ErrorPtr makeDirs(const std::string& path, ::mode_t mode = 0755);

}  // namespace velto::utils
