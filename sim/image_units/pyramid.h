// The common base of the pyramid unit models (the object a handle points to) and the conversion
// of semi-planar input images into the models' input planes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/image_units/qxsim.h"

namespace qxsim_ipu {

class qxsim_pyramid {
 public:
  qxsim_pyramid(uint32_t march_code, uint32_t height, uint32_t width)
      : march(march_code), img_height(height), img_width(width) {}
  virtual ~qxsim_pyramid() = default;
  qxsim_pyramid(const qxsim_pyramid&) = delete;
  qxsim_pyramid& operator=(const qxsim_pyramid&) = delete;

  /// Runs the unit on the current input planes. The base version only reports that the model's
  /// kind is unknown.
  virtual void process();

  uint32_t march;
  uint32_t img_height;
  uint32_t img_width;
  std::vector<uint32_t> y_data32;  // Q7 model
  std::vector<uint32_t> u_data32;
  std::vector<uint32_t> v_data32;
  std::vector<uint8_t> y_data;  // Q7A and Q8 models
  std::vector<uint8_t> u_data;
  std::vector<uint8_t> v_data;
};

/// Splits the interleaved chroma plane of a width × height image into U and V by the units' index
/// rule: for r below `columns` and c below height / 2, element (height·r) / 2 + c takes chroma
/// byte height·r + 2c (U) and the byte after it (V). `columns` is width / 2 for yuv420sp and
/// width for yuv422sp; for even sizes this is U[k] = chroma[2k], V[k] = chroma[2k + 1].
template <typename T>
void SplitChromaPlanes(const uint8_t* uv, uint32_t columns, uint32_t height, T* u, T* v) {
  const uint64_t h = height;
  for (uint64_t r = 0; r < columns; ++r) {
    const uint64_t base = h * r / 2;
    const uint8_t* row = uv + h * r;
    for (uint64_t c = 0; c < h / 2; ++c) {
      u[base + c] = row[2 * c];
      v[base + c] = row[2 * c + 1];
    }
  }
}

/// x rounded up to a multiple of 16.
constexpr uint32_t Align16(uint32_t x) { return (x + 15u) & ~15u; }
/// x rounded up to a multiple of 8.
constexpr uint32_t Align8(uint32_t x) { return (x + 7u) & ~7u; }
/// x with bit 0 cleared.
constexpr uint32_t Even(uint32_t x) { return x & ~1u; }

/// The address of a buffer for a result record: null while it holds nothing.
inline uint64_t BufferAddress(const std::vector<uint8_t>& buffer) {
  return buffer.empty() ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.data()));
}

/// Copies `rows` rows of `width` samples (source pitch `width`) into `dst` at pitch `pitch`,
/// keeping to whole rows that fit the buffer.
void CopyRowsIntoBuffer(const uint8_t* src, size_t rows, size_t width, size_t pitch, std::vector<uint8_t>& dst);

/// Interleaves U and V byte by byte into uv (U first) for the first `count` bytes of each plane,
/// bounded by the three buffers.
void InterleaveChroma(const std::vector<uint8_t>& u, const std::vector<uint8_t>& v, size_t count,
                      std::vector<uint8_t>& uv);

}  // namespace qxsim_ipu
