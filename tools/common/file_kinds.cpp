// The kinds of the host tools' input files: the kind table, magics, and the checks of a file's
// content and name.
#include "tools/common/file_kinds.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>

#include "common/report.h"
#include "common/startup.h"
#include "march/interface/march_code.h"
#include "march/interface/march_name.h"
#include "runtime/model/qxm_records.h"

namespace qxdk {

namespace {

// Recognises input files by their first 16 bytes and checks them against what a tool expects. A
// table gives each kind its letters, its name and whether its magic holds a march code; building a
// magic and recognising one both read it, so they stay in step. Content decides the kind, and a
// file name with another ending only causes a warning. Checking the caller's kind and march names
// builds on that detection and can fill in what the content leaves open. The length check of
// packed models stands apart and reads the size in the header.
constexpr size_t kMagicBytes = 16;
// As eight bytes, low byte first, this is 0x12, 0x01 and six zeros.
constexpr uint64_t kFixedHeaderValue = 274;
constexpr char kSnapshotMagic[kMagicBytes + 1] = "#qxrtsnpshot###";  // and a zero byte
// Ten characters, compared after blanks are dropped, so the 16 bytes read leave room for at most
// six spaces or line breaks between them.
constexpr const char* kJsonGraphStart = "{\"nodes\":[";

std::array<FileKindInfo, kFileKindCount> MakeKindTable() {
  std::array<FileKindInfo, kFileKindCount> table;
  // Kinds count from 1 and the array from 0, so kind 2 sits at index 1; GetFileKindInfo uses the
  // same shift.
  const auto set = [&table](uint32_t kind, const char* letters, const char* name, bool has_march) {
    table[kind - 1] = FileKindInfo{kind, letters, name, has_march};
  };
  set(kFileKindFixedHeader, "bin", "bin", false);
  set(kFileKindQxm, "qxm", "qxm", true);
  set(kFileKindQxinst, "qxinst", "qxinst", true);
  set(kFileKindQxdebug, "qxdebug", "qxdebug", true);
  set(kFileKindQxparam, "qxparam", "qxparam", true);
  set(kFileKindQxdesc, "qxdesc", "qxdesc", true);
  set(kFileKindQxsram, "qxsram", "qxsram", true);
  set(kFileKindQxdi, "qxdi", "qxdi", true);
  set(kFileKindSnapshot, "snapshot", "snapshot", false);
  set(kFileKindJsonGraph, "json", "json", false);
  // Kinds 11 to 18 are kept free: no program writes them yet. They are recognised by their magic
  // like every kind with a march, under names that say only their number.
  static const char* const kFree[] = {"qxkind11", "qxkind12", "qxkind13", "qxkind14",
                                      "qxkind15", "qxkind16", "qxkind17", "qxkind18"};
  // The free names cover exactly kinds 11 to 18. Raising kFileKindCount without adding names would
  // read past the end of kFree.
  for (uint32_t kind = 11; kind <= kFileKindCount; ++kind) set(kind, kFree[kind - 11], kFree[kind - 11], true);
  return table;
}

// The size test comes first because the subtraction would wrap for a shorter text. No dot is
// required: "modelqxm" ends with "qxm" too.
bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void ToLower(std::string& text) {
  // The characters pass as unsigned because tolower is undefined for negative values other than
  // EOF.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
}

}  // namespace

const FileKindInfo& GetFileKindInfo(uint32_t kind) {
  // Built on the first call and kept until the program ends, so returned references stay valid.
  static const std::array<FileKindInfo, kFileKindCount> table = MakeKindTable();
  if (kind < 1 || kind > kFileKindCount) QXDK_INTERNAL_ERROR("no file kind ", kind);
  return table[kind - 1];
}

std::string BuildFileMagic(uint32_t kind, uint32_t march) {
  const FileKindInfo& info = GetFileKindInfo(kind);
  std::string magic(kMagicBytes, '#');
  if (info.has_march) {
    // The low byte goes first and bits above 24 are dropped. March 0x434241 gives "ABC", so the
    // packed model's magic is "#ABCqxm" followed by nine '#'.
    for (size_t i = 0; i < 3; ++i) magic[1 + i] = static_cast<char>(march >> (8 * i));
    // As many characters are replaced as are inserted, at most the 12 from byte 4 on, which keeps
    // the magic at 16 bytes.
    magic.replace(4, std::min<size_t>(info.letters.size(), 12), info.letters, 0, 12);
  } else {
    // Snapshots and JSON graphs have no march either, but no magic can be built for them here, so
    // asking for one is an internal error.
    if (kind != kFileKindFixedHeader) QXDK_INTERNAL_ERROR("file kind ", kind, " has no magic");
    magic.assign(kMagicBytes, '\0');
    for (size_t i = 0; i < 8; ++i) magic[i] = static_cast<char>(kFixedHeaderValue >> (8 * i));
  }
  if (magic.size() != kMagicBytes) QXDK_INTERNAL_ERROR();
  return magic;
}

FileKindAndMarch DetectContentKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ReportErrorAndExit("Fail to open ", path, " ", StreamErrorText(in, errno));
  char bytes[kMagicBytes] = {};
  if (!in.read(bytes, kMagicBytes)) return {kFileKindUnknown, kMarchUnset};
  const std::string head(bytes, kMagicBytes);

  bool text = true;
  std::string compact;
  for (char c : head) {
    const auto u = static_cast<unsigned char>(c);
    // Tabs and other control characters rule out a JSON graph; only spaces and the two line-break
    // characters are accepted as blanks.
    if (!std::isprint(u) && c != '\n' && c != '\r') text = false;
    if (std::isgraph(u)) compact += c;
  }
  uint64_t first_word = 0;
  for (size_t i = 0; i < 8; ++i) first_word |= uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);

  FileKindAndMarch found{kFileKindUnknown, kMarchUnset};
  bool check_magic = false;
  // Only the first eight bytes are compared here; the rebuilt magic below makes sure the other
  // eight are zero.
  if (first_word == kFixedHeaderValue) {
    found = {kFileKindFixedHeader, kMarchUnset};
    check_magic = true;
  } else if (text && compact.rfind(kJsonGraphStart, 0) == 0) {
    found = {kFileKindJsonGraph, kMarchUnset};
  } else if (std::memcmp(bytes, kSnapshotMagic, kMagicBytes) == 0) {
    found = {kFileKindSnapshot, kMarchUnset};
  } else if (bytes[0] == '#' && bytes[4] == 'q' && bytes[5] == 'x') {
    for (uint32_t kind = kFileKindCount; kind >= 1; --kind) {
      const FileKindInfo& info = GetFileKindInfo(kind);
      // Kinds without a march are skipped, as their letters are not at byte 4 of a magic.
      if (!info.has_march || head.compare(4, info.letters.size(), info.letters) != 0) continue;
      uint32_t march = 0;
      // Reverses the byte order of BuildFileMagic, so the rebuilt magic can be compared with the
      // bytes read.
      for (size_t i = 0; i < 3; ++i) march |= uint32_t{static_cast<unsigned char>(bytes[1 + i])} << (8 * i);
      found = {kind, march};
      check_magic = true;
      break;
    }
  }
  // Catches wrong padding after matching letters: "#ABCqxmX########" is taken for a packed model
  // above but ends the run here. Snapshots and JSON graphs leave check_magic false because
  // BuildFileMagic refuses them.
  if (check_magic && head != BuildFileMagic(found.kind, found.march)) {
    ReportErrorAndExit("Unexpected magic header for the file ", path);
  }
  if (found.kind != kFileKindUnknown) {
    const FileKindInfo& info = GetFileKindInfo(found.kind);
    if (!EndsWith(path, info.letters)) {
      WarnOnce("WARNING: ", path, " seems to be ", info.name, " file, but its extension is not \"", info.letters, "\"");
    }
  }
  return found;
}

// A shorter file was cut (an interrupted copy or download), which the user mends by fetching the
// file again: said with the file's name before any tool reads further into it.
void CheckPackedModelLength(const std::string& path) {
  // Opening at the end makes tellg return the file size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff end = in.tellg();
  // A file that cannot be read, or holds not even a magic, is the tool's own read to report.
  if (!in || end < static_cast<std::streamoff>(kQxmMagicSize)) return;
  const uint64_t size = static_cast<uint64_t>(end);
  constexpr uint64_t kSizeField = kQxmMagicSize + offsetof(QxmHeader, byte_size_after_magic);
  uint32_t after_magic = 0;
  in.seekg(static_cast<std::streamoff>(kSizeField));
  // The size is tested before the read, so a file cut inside or before the field gets this message
  // and after_magic is not used.
  if (size < kSizeField + sizeof(after_magic) || !in.read(reinterpret_cast<char*>(&after_magic), sizeof(after_magic))) {
    ReportErrorAndExit("Corrupted QXM? ", path, " has ", size, " bytes, too few for the header of a packed model",
                       ": the file was cut");
  }
  // The header's count leaves out the magic, so the magic size is added, in 64 bits to keep a
  // large count from wrapping. Bytes beyond that length are accepted.
  if (kQxmMagicSize + uint64_t{after_magic} > size) {
    ReportErrorAndExit("Corrupted QXM? ", path, " has ", size, " bytes, but its header says ",
                       kQxmMagicSize + uint64_t{after_magic}, ": the file was cut");
  }
}

FileKindAndMarch DetectInputKind(const std::string& path, std::string& kind_name, std::string& march_name) {
  ToLower(kind_name);
  ToLower(march_name);
  FileKindAndMarch result = DetectContentKind(path);
  if (!kind_name.empty()) {
    uint32_t expected = kFileKindUnknown;
    for (uint32_t kind = 1; kind <= kFileKindCount && expected == kFileKindUnknown; ++kind) {
      if (GetFileKindInfo(kind).name == kind_name) expected = kind;
    }
    if (expected == kFileKindUnknown) ReportErrorAndExit("unrecognized file type \"", kind_name, "\"");
    // Content without a known kind may be declared by the caller, except as a packed model, which
    // must show its magic.
    if (result.kind == kFileKindUnknown) {
      if (expected == kFileKindQxm) ReportErrorAndExit(path, " is specified as qxm, but it seems not");
      result.kind = expected;  // the content is taken to be of the kind asked for
    } else if (result.kind != expected) {
      ReportErrorAndExit(path, " is specified as ", kind_name, ", but it seems to be ",
                         GetFileKindInfo(result.kind).name);
    }
  }
  // A kind taken from the caller's name is already in the result here, so it is kept without a
  // march name.
  if (march_name.empty()) return result;
  if (result.kind == kFileKindFixedHeader || result.kind == kFileKindJsonGraph) {
    ReportErrorAndExit(GetFileKindInfo(result.kind).name, " should not have MARCH");
  }
  // Only the first 15 characters of the name take part in the lookup.
  const uint32_t march = GetMarchFromName(march_name.substr(0, 15).c_str());
  if (march == kMarchUnset) ReportErrorAndExit("unrecognized MARCH \"", march_name, "\"");
  // Content that carries no march, such as a snapshot, takes the caller's; a march found in the
  // file must agree with it.
  if (result.march == kMarchUnset) return {result.kind, march};
  if (result.march != march) {
    ReportErrorAndExit(path, " is specified as ", march_name, ", but it seems to be ", MarchDisplayName(result.march));
  }
  return result;
}

}  // namespace qxdk
