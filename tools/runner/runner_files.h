// The model runners' small services: path checks, the two clocks, the failure text of a file
// stream and the temporary file of random bytes behind --random-input.
#pragma once

#include <cstdint>
#include <ios>
#include <random>
#include <string>

namespace qxdk {

/// One clock reading.
struct timeStamp {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
};

/// With `is_directory`: true when `path` names an existing directory, else "Directory [ <path>]
/// does not exist." on standard error and false. Without: true when the file opens for reading,
/// else "Cannot open file <path> <reason>" (readFailureText) on standard error and false.
bool checkPathExists(const char* path, bool is_directory);

/// The calling thread's CPU-time clock; (0, 0) after "Error when calling clock_gettime with errno
/// <n> <text>" on standard error when the clock cannot be read.
timeStamp readThreadCpuClock();
/// The monotonic clock, with the same failure behaviour.
timeStamp readMonotonicClock();

/// Why a file stream failed: the system's error text when its bad or fail bit is set and errno is
/// not 0; otherwise "Unexpected EOF" when its end-of-file bit is set; otherwise "Unknown error".
std::string readFailureText(const std::ios& stream);

/// The lenient decimal reading of the runners: leading white space, an optional sign and the
/// leading digits; the rest is ignored, a text without digits (or null) reads as 0, and a number
/// too large for 64 bits reads as the largest 64-bit value. Never fails.
int64_t readLenientDecimal(const char* text);

/// The process-wide random source of the runners: one std::mt19937 seeded 5489 at start-up and
/// never reseeded, so a process makes the same random files in the same order on every run.
std::mt19937& runnerRandomEngine();

/// A file of `size` random bytes, created in `directory` as "qxdk_verifier_temp_XXXXXX" (mkstemp):
/// successive outputs of runnerRandomEngine(), each a 32-bit little-endian word, (size + 4) / 4 of
/// them, the first `size` bytes written and synced. The descriptor stays open at the end of the
/// file; readers open the file again by name. Destruction removes the file and closes the
/// descriptor. Every failure ends the process with status 2 after its message, a directory too
/// long for the name with "Temp directory is too long: <directory>".
class RandomTempFile {
 public:
  RandomTempFile(const std::string& directory, uint64_t size);
  ~RandomTempFile();
  RandomTempFile(RandomTempFile&& other) noexcept;
  RandomTempFile& operator=(RandomTempFile&& other) noexcept;
  RandomTempFile(const RandomTempFile&) = delete;
  RandomTempFile& operator=(const RandomTempFile&) = delete;

  /// The created file's name; empty once the object no longer owns a file.
  std::string path;
  /// Its open descriptor; -1 when none.
  int fd = -1;

 private:
  void release();
};

}  // namespace qxdk
