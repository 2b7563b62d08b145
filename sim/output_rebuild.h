// Rebuilding the outputs whose stored form the reference values do not share, before they are
// compared: filter outputs of both generations (entries sorted by position and packed) and conv3d
// outputs (the real channels of every depth group packed side by side).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/t4.h"
#include "sim/reference_tensor.h"

namespace qxdk {

/// What the comparison knows of the output being rebuilt.
struct RebuiltOutputFacts {
  uint32_t output_index = 0;
  std::string name;
  uint32_t element_type = 0;
  T4<uint32_t> valid_dims;    ///< V
  T4<uint32_t> aligned_dims;  ///< A
  uint64_t aligned_byte_size = 0;
};

/// A second-generation filter output from its fetched bytes (`size` bytes: one block of
/// aligned_byte_size / A.n bytes per batch, an entry count at its start and entries of
/// E x V.c bytes rounded up to 16 from byte 16): every batch's entries in ascending position order,
/// packed, padded or cut to the reference's size. `valid_dims` becomes (1, 1, entries, V.c).
ReferenceTensor RebuildFilterOutputV2(const uint8_t* bytes, size_t size, const RebuiltOutputFacts& facts,
                                      const ReferenceTensor& reference, T4<uint32_t>& valid_dims);

/// A first-generation filter output (a 16-bit entry count, entries of A.c bytes from byte 16); a
/// batched output is warned about and skipped (no value). `valid_dims` becomes (1, 1, entries, V.c).
std::optional<ReferenceTensor> RebuildFilterOutputV1(const uint8_t* bytes, size_t size, const RebuiltOutputFacts& facts,
                                                     const ReferenceTensor& reference, T4<uint32_t>& valid_dims);

/// A conv3d output whose feature description gives its real shape ("conv3d_output_real_dim": [five
/// values]); no value when the description has none, and the output is compared as it is.
std::optional<ReferenceTensor> RebuildConv3dOutput(const uint8_t* bytes, size_t size, const RebuiltOutputFacts& facts,
                                                   const std::string& description);

}  // namespace qxdk
