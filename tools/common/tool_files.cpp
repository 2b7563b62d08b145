// Whole files read into memory and files written in one piece.
#include "tools/common/tool_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "common/directories.h"
#include "common/report.h"
#include "common/startup.h"

namespace qxdk {

// Loads a file into a byte vector, or writes one under a temporary name and renames it into place;
// each failure ends in ReportErrorAndExit with the path and the system's reason.
std::vector<uint8_t> ReadWholeFile(const std::string& path, const char* open_before, const char* open_after) {
  // A directory opens as a stream whose end lies past any size.
  if (IsDirectory(path)) ReportErrorAndExit(open_before, path, open_after, std::strerror(EISDIR));
  errno = 0;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) ReportErrorAndExit(open_before, path, open_after, StreamErrorText(in, errno));
  const std::streamoff end = in.tellg();
  const uint64_t size = end < 0 ? 0 : static_cast<uint64_t>(end);
  // A size of 4294967295 bytes still passes; 4294967296 is refused before memory is reserved.
  if (size >= (uint64_t{1} << 32))
    ReportErrorAndExit("Fail to read ", size, " bytes from ", path, " ", std::strerror(EFBIG));
  std::vector<uint8_t> bytes(size);
  in.seekg(0);
  errno = 0;
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
    ReportErrorAndExit("Fail to read ", size, " bytes from ", path, " ", StreamErrorText(in, errno));
  }
  return bytes;
}

void WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes) {
  // Lies beside the target, so the rename stays within one folder; the process id keeps two
  // processes writing the same path apart.
  const std::string temporary = path + ".tmp" + std::to_string(getpid());
  errno = 0;
  std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
  if (!out) ReportErrorAndExit("Fail to open ", path, " ", StreamErrorText(out, errno));
  errno = 0;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) {
    // Kept before std::remove, which may change errno.
    const std::string reason = StreamErrorText(out, errno);
    std::remove(temporary.c_str());
    ReportErrorAndExit("Fail to write ", path, " ", reason);
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    std::remove(temporary.c_str());
    ReportErrorAndExit("Fail to write ", path, " ", std::strerror(error));
  }
}

}  // namespace qxdk
