// The encoded record of one second-generation function call: 64 bytes, sixteen little-endian
// 32-bit words (V31Funccall in isa/v31/ writes and reads it).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qxdk::isa {

/// One encoded function-call record: 64 bytes, read as sixteen little-endian 32-bit words. Word 3
/// carries the snapshot start index in its low 30 bits and two flags in bits 30 and 31.
class V31InstructionRecord {
 public:
  static constexpr size_t kBytes = 64;
  static constexpr size_t kWords = kBytes / 4;
  static constexpr size_t kFunccallIndexWord = 3;
  static constexpr uint32_t kFunccallIndexBits = 30;

  /// Word `index` (0 to 15); a larger index throws std::out_of_range.
  uint32_t GetWord(size_t index) const;
  void SetWord(size_t index, uint32_t word);

  std::array<uint8_t, kBytes> bytes{};
};

static_assert(sizeof(V31InstructionRecord) == V31InstructionRecord::kBytes);

}  // namespace qxdk::isa
