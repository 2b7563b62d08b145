// What every fuzz target shares: user errors (qxdk::UserError) and version reports as exceptions
// in place of the end of the process, stages not built yet as user errors (status 3), and a
// scratch directory for the inputs that the readers take by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qxdk::fuzz {

/// The layer IR version report, which ends the process with an abort outside the fuzz targets.
/// The targets catch it and qxdk::UserError; anything else escaping a reader is a finding.
class VersionReport : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Installs the throwing user-error handler and makes (once per process) a scratch directory,
/// which becomes the working directory. Returns the directory.
const std::string& PrepareFuzzProcess();

/// Writes `size` bytes at `data` to `name` in the scratch directory and returns its path.
std::string WriteScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace qxdk::fuzz
