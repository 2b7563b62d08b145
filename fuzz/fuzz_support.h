// What every fuzz target shares: user errors (qxdk::UserError) and version reports as exceptions
// in place of the end of the process, stages not built yet as user errors (status 3), and a
// scratch directory for the inputs that the readers take by path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace qxdk::fuzz {

/// The input's bytes read from the front, zeros once they are used up.
struct ByteReader {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  std::uint8_t Byte() { return at < size ? data[at++] : 0; }
  /// Four bytes, little-endian.
  std::uint32_t Word() {
    std::uint32_t w = 0;
    for (int b = 0; b < 4; ++b) w |= std::uint32_t{Byte()} << (8 * b);
    return w;
  }
  /// Two bytes, little-endian; the low byte is read first, in its own statement.
  std::uint16_t Half() {
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | Byte() << 8);
  }
  /// Four bytes, little-endian, as a signed value.
  std::int32_t Signed() { return static_cast<std::int32_t>(Word()); }
  /// `usual`, or now and then any byte's value.
  std::uint32_t Bend(std::uint32_t usual) { return Byte() % 8 == 7 ? Byte() : usual; }
};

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

/// The argument list of a command-line target: the program's name, then the input's words,
/// separated by NUL bytes.
class FuzzArguments {
 public:
  FuzzArguments(const char* program, const std::uint8_t* data, std::size_t size);

  /// True when a word names the caffe framework, whose not-implemented report is by design and
  /// not a finding.
  bool NamesCaffe() const;

  int argc() const { return static_cast<int>(words_.size()); }
  /// The words as a null-terminated argument vector; valid while this object lives.
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace qxdk::fuzz
