#include "utils/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

namespace velto::utils {

std::string DirError::text() const {
  return fmt::format("mkdir {}: {}", path, code.message());
}

std::optional<DirError> makeDirs(const std::string& path, ::mode_t mode) {
  auto failed = [&](int err) {
    return DirError{path, std::error_code(err, std::system_category())};
  };
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return failed(ENOTDIR);
  }
  std::string::size_type end = path.find_last_not_of('/');
  if (end != std::string::npos) {
    std::string::size_type slash = path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (auto err = makeDirs(path.substr(0, slash), mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return failed(err);
  }
  return std::nullopt;
}

}  // namespace velto::utils
