// Directory tests and creation: each missing component of a path is made in turn.
#include "common/directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/report.h"

namespace qxdk {

bool IsDirectory(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {

[[noreturn]] void FailToCreate(const std::string& path, int error) {
  RaiseUserError("Error: fail to create the directory: ", path + " " + std::strerror(error), 2);
}

}  // namespace

void CreateDirectories(const std::string& path) {
  if (path.empty() || IsDirectory(path)) return;
  // Every prefix that ends before a separator, then the whole path; a component that exists as a
  // directory already is passed over.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = end == std::string::npos ? path : path.substr(0, end);
    if (!prefix.empty() && !IsDirectory(prefix) && mkdir(prefix.c_str(), 0755) != 0) {
      const int error = errno;
      // Another process may have made it in the meantime.
      if (error != EEXIST || !IsDirectory(prefix)) FailToCreate(path, error);
    }
    if (end == std::string::npos) return;
  }
}

}  // namespace qxdk
