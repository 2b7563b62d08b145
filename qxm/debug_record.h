// The compact per-instruction debug records of a packed model's debug region, and the
// "<found>, should be <expected>" tail of the writer's checksum messages.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace qxdk {

class BInst;

/// What the debug record of one hardware instruction carries.
struct InstDebugInfo {
  std::string layer_name;
  uint64_t layer_number = 0;
  uint64_t value_a = 0;
  uint64_t value_b = 0;
  uint16_t segment_id = 0;
  uint8_t core_id = 0;
  bool flag_a = false;
  bool flag_b = false;
  int16_t marker = 0;
  std::array<int32_t, 4> block_a{};
  std::array<int32_t, 4> block_b{};
};

/// Flag bits of a debug record's leading u16: which fields follow.
enum DebugRecordFlag : uint16_t {
  kDebugName = 0x001,
  kDebugValueA = 0x002,
  kDebugValueB = 0x004,
  kDebugSegment = 0x008,
  kDebugCore = 0x010,
  kDebugFlags = 0x020,
  kDebugMarker = 0x040,
  kDebugBlockA = 0x080,
  kDebugBlockB = 0x100,
};

/// The two forms of the records: a public build writes the flag word and the name index as u16, a
/// development build as u32 (the release type of the compiler's version text decides, and the
/// readers take the form from the same text).
enum class DebugRecordForm { kPublic, kDevelopment };

/// The form of the records of a compiler whose version text is `version_text`: the development
/// form when the text names a development build, the public form otherwise (also when it names no
/// release type, as the readers then assume).
DebugRecordForm DebugRecordFormOf(const std::string& version_text);

/// The largest record EncodeDebugRecord writes.
inline constexpr uint32_t kMaxDebugRecordBytes = 62;

/// The names of the debug region's name list by text, each with its index. The writer seeds it
/// with "no name" at index 0.
using DebugNameMap = std::map<std::string, uint32_t>;

/// The debug information of `inst` run by segment `segment_id` on core `core_id`: the layer it was
/// made from, its two summary values, its transfer flags, its low marker and its debug dims.
InstDebugInfo MakeInstDebugInfo(const BInst& inst, uint32_t segment_id, uint32_t core_id);

/// Writes the record of `info` in `form` at `out` (at least kMaxDebugRecordBytes) and returns its
/// size: the flag word, then the index of the name "QXDK&Layer<number>&<name>" (added to `names`
/// with the next index when new; an index above 65535 is an internal error in both forms), the
/// fields that are not zero and the i16 marker always.
uint32_t EncodeDebugRecord(const InstDebugInfo& info, DebugNameMap& names, DebugRecordForm form, uint8_t* out);

/// The size EncodeDebugRecord gives for `info` in `form`.
uint32_t DebugRecordSize(const InstDebugInfo& info, DebugRecordForm form);

/// Writes `found`, ", should be " and `expected`, both in lower-case hexadecimal without prefix,
/// to the error stream (which is left in decimal).
void PrintInvalidValueShouldBe(uint32_t found, uint32_t expected);

/// The same text as a string: "<found>, should be <expected>".
std::string InvalidValueShouldBeText(uint32_t found, uint32_t expected);

}  // namespace qxdk
