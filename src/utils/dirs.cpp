/*
 * Creates a directory path from the outermost missing parent inwards, by recursion; the first
 * failure comes back unchanged, so its text names the level that failed.
 */
#include "utils/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace velto::utils {

ErrorPtr makeDirs(const std::string& path, ::mode_t mode) {
  auto failed = [&](int err) {
    std::error_code code(err, std::system_category());
    return make_error(code, fmt::format("mkdir {}: {}", path, code.message()));
  };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return failed(ENOTDIR);
  }
  // For "/var/log/app/" the trailing slash is passed over and the parent is "/var/log".
  std::string::size_type end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::string::size_type slash = path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto err = makeDirs(path.substr(0, slash), mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved before stat can overwrite errno. EEXIST is success if another process made the
    // directory meanwhile.
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    return failed(err);
  }
  return nullptr;
}

}  // namespace velto::utils
