// Whole files read into memory and files written in one piece, for the host tools: a failed
// write never leaves a cut or half-replaced file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxdk {

/// The bytes of the file at `path`. A file that cannot be opened ends the run with `open_before`,
/// the path, `open_after` and the reason ("Fail to open " and " " are the usual pieces); a failed
/// read with "Fail to read <size> bytes from <path> <reason>" (status 2). A file of 4 GiB or more
/// is refused unread with the read error: no packed model or piece is that long.
std::vector<uint8_t> ReadWholeFile(const std::string& path, const char* open_before = "Fail to open ",
                                   const char* open_after = " ");

/// Writes `bytes` to `path` through a temporary file in the same folder that is renamed over it, so
/// that `path` holds either its old bytes or all the new ones; `path` may be a file the run has
/// read. "Fail to open <path> <reason>" or "Fail to write <path> <reason>" (status 2).
void WriteFileReplacing(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace qxdk
