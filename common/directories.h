// Directory tests and creation for the tools' output folders.
#pragma once

#include <string>

namespace qxdk {

/// True when `path` names an existing directory (a symbolic link to one counts).
bool IsDirectory(const std::string& path);

/// Creates every missing directory of `path` with mode 0755. On failure: "Error: fail to create
/// the directory: <path> <system error text>" and status 2, through RaiseUserError.
void CreateDirectories(const std::string& path);

}  // namespace qxdk
