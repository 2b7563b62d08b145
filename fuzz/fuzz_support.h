// What every fuzz target shares: user errors and version reports as exceptions in place of the
// end of the process, and a scratch directory for the inputs that the readers take by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace qxdk::fuzz {

/// A report that would have ended the process: a user error (with its status) or a version
/// report. The fuzz targets catch it; anything else escaping a reader is a finding.
class StopReport : public std::runtime_error {
 public:
  StopReport(const std::string& text, int status) : std::runtime_error(text), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

/// Installs the throwing user-error handler and makes (once per process) a scratch directory,
/// which becomes the working directory. Returns the directory.
const std::string& PrepareFuzzProcess();

/// Writes `size` bytes at `data` to `name` in the scratch directory and returns its path.
std::string WriteScratchFile(const std::string& name, const std::uint8_t* data, std::size_t size);

}  // namespace qxdk::fuzz
