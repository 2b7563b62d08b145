// The second-generation encoded instruction: one 64-byte record, and the numbers of the hardware
// modules that run the instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qxdk::isa {

/// The hardware module an encoded second-generation instruction goes to.
enum module_selector_t : uint32_t {
  CHECK_MODULE = 0,
  CONV_MODULE_A = 1,  ///< the first convolution module
  ELTWISE = 2,
  TRANSFORM = 3,
  DSU = 4,
  LOAD_MODULE = 5,
  STORE_MODULE = 6,
  CONV_MODULE_B = 7,  ///< the second convolution module
  INTERRUPT = 15,
  CONV_AB = 16,  ///< both convolution modules
};

/// One encoded instruction: 64 bytes, read as sixteen little-endian 32-bit words. Word 3 carries
/// the function-call index in its low 30 bits.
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
