// The kinds of the files the host tools read, told apart by their first 16 bytes: the magic of
// each kind with its march code, the check of a file's content and name against what a tool
// expects, and the table of kinds.
#pragma once

#include <cstdint>
#include <string>

namespace qxdk {

/// File kinds. 0: not recognised.
enum FileKind : uint32_t {
  kFileKindUnknown = 0,
  kFileKindFixedHeader = 1,  ///< the fixed header 274 with no march
  kFileKindQxm = 2,          ///< packed model
  kFileKindQxinst = 3,       ///< compiled-model piece: instruction stream
  kFileKindQxdebug = 4,      ///< compiled-model piece: debug data
  kFileKindQxparam = 5,      ///< compiled-model piece: parameters
  kFileKindQxdesc = 6,       ///< compiled-model piece: model record
  kFileKindQxsram = 7,       ///< SRAM record file of the simulator
  kFileKindQxdi = 8,         ///< compiled-model piece: dynamic instructions
  kFileKindSnapshot = 9,     ///< runtime snapshot
  kFileKindJsonGraph = 10,   ///< JSON graph
};
inline constexpr uint32_t kFileKindCount = 18;

/// One kind: its letters (written into the magic from byte 4 on, and the ending its file names
/// should have), its name, and whether bytes 1-3 of its magic hold a march code.
struct FileKindInfo {
  uint32_t kind = 0;
  std::string letters;
  std::string name;
  bool has_march = false;
};

/// The record of kind 1 to 18; any other is an internal error.
const FileKindInfo& GetFileKindInfo(uint32_t kind);

/// A file's kind and march code; as one 64-bit value the kind is the low half.
struct FileKindAndMarch {
  uint32_t kind = 0;
  uint32_t march = 0;
  uint64_t Packed() const { return uint64_t{march} << 32 | kind; }
};

/// The 16-byte magic of `kind` for `march`: '#', the march code, the kind's letters, '#' padding;
/// kind 1 (the only kind without march) is the value 274 over eight bytes and eight zero bytes.
std::string BuildFileMagic(uint32_t kind, uint32_t march);

/// The kind and march of the file at `path` from its first 16 bytes (0 and "???" for content no
/// kind has, or a file shorter than 16 bytes). A magic that names a kind but is not that kind's
/// exact magic ends the run ("Unexpected magic header for the file "); a name that does not end as
/// the kind's files should gives a warning, once.
FileKindAndMarch DetectContentKind(const std::string& path);

/// A packed model at `path` must be as long as its header says: a shorter one ends the run with
/// an "ERROR: " line naming the path (a file that cannot be read or holds less than a magic is left
/// to the caller's own read).
void CheckPackedModelLength(const std::string& path);

/// DetectContentKind checked against what the caller expects: a kind name (empty: any kind) and a
/// march name (empty: the file's march). Both names are lower-cased in place. Every mismatch ends
/// the run with an "ERROR: " line naming the path and what it seems to be.
FileKindAndMarch DetectInputKind(const std::string& path, std::string& kind_name, std::string& march_name);

}  // namespace qxdk
