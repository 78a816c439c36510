#pragma once
// The node's one directory creator, for the log folders.

#include <sys/types.h>

#include <optional>
#include <string>
#include <system_error>

namespace velto::utils {

// Why a folder could not be made: the element of the path that failed, and the system's error.
struct DirError {
  std::string path;
  std::error_code code;
  // "mkdir PATH: MESSAGE", naming the element that failed.
  std::string text() const;
};

// Creates `path` with every missing parent (`mode`, less the umask). An existing directory is
// success; an existing file in its place is ENOTDIR.
std::optional<DirError> makeDirs(const std::string& path, ::mode_t mode = 0755);

}  // namespace velto::utils
