// The address helpers of the simulator that the emulated driver shares: the DDR base of the
// simulated memory (QXDK_SIM_DDR_BASE) and the clamped block address of an image plane. Header
// only, so that the emulated driver's objects, which every host program links, use them without
// linking the hardware model.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qxdk {

/// The DDR base that `text` gives: hexadecimal, an optional "0x" prefix, leading white space and a
/// sign allowed, the longest hexadecimal prefix read (strtoull with base 16); 0 for null or for a
/// text without digits. A value past 64 bits reads as all ones.
inline uint64_t ParseSimDdrBase(const char* text) {
  if (text == nullptr) return 0;
  return std::strtoull(text, nullptr, 16);
}

/// QXDK_SIM_DDR_BASE, read at each call: the physical address of ion address 0; 0 when unset.
inline uint64_t GetSimDdrBase() { return ParseSimDdrBase(std::getenv("QXDK_SIM_DDR_BASE")); }

/// The same base truncated to 32 bits, as the emulated driver's function-call execution takes it.
inline uint32_t GetSimDdrBase32() { return static_cast<uint32_t>(GetSimDdrBase()); }

/// The address of the 16-byte block that holds pixel (row, column) of an image plane, clamped
/// into the plane: a negative row or column counts as 0, one past the end as the last one. The
/// chroma plane (not `is_luma`) interleaves U and V at half the rows, so its row is halved (toward
/// 0) and clamped to height / 2 - 1. 0 when `plane` is 0.
inline uint64_t ClampedPlaneBlockAddress(uint64_t plane, uint32_t height, uint32_t width, int32_t row, int32_t column,
                                         uint32_t stride, bool is_luma) {
  if (plane == 0) return 0;
  uint32_t row_offset = 0;
  if (is_luma) {
    if (row >= 0) {
      const uint32_t last = height == 0 ? 0 : height - 1;
      row_offset = stride * (static_cast<uint32_t>(row) < last ? static_cast<uint32_t>(row) : last);
    }
  } else {
    const int32_t half = row / 2;
    if (half >= 0) {
      const uint32_t last = height / 2 == 0 ? 0 : height / 2 - 1;
      row_offset = stride * (static_cast<uint32_t>(half) < last ? static_cast<uint32_t>(half) : last);
    }
  }
  uint32_t column_offset = 0;
  if (column >= 0) {
    const uint32_t last = width == 0 ? 0 : width - 1;
    column_offset = static_cast<uint32_t>(column) < last ? static_cast<uint32_t>(column) : last;
  }
  return (plane + static_cast<uint32_t>(row_offset + column_offset)) & ~uint64_t{15};
}

}  // namespace qxdk
