// The pad tensors of the first generation's padding lowering tests: a PadInst over SRAM tensors
// placed on the SRAM model, its output the whole padded root or a w slice of it, and the
// numpy-style padding the lowered instructions must produce.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/t4.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "testsupport/sram_model.h"

namespace qxdk {
class MarchConfig;
}

namespace qxdk::march_test {

struct PadShape {
  T4<uint32_t> in_dims;  ///< the input root
  uint32_t top = 0, bottom = 0, left = 0, right = 0;
  int32_t mode = 0;  ///< 0 constant, 1 edge
  int32_t value = 0;
  uint32_t buffers = 2;  ///< SRAM buffers given (at most 2)
  /// With a width, the output is the slice [slice_at, slice_at + slice_w) along w of the padded
  /// root (slice_at a whole number of blocks).
  uint32_t slice_at = 0, slice_w = 0;
};

struct PadFixture {
  std::shared_ptr<Tensor> x, yr, y, literal, s1, s2;
  std::shared_ptr<PadInst> pad;
};

/// A PadInst named "pad" for `shape` with its tensors placed on `model` (of `march`): input 0 the input root,
/// then (constant mode) the literal "pad_value", then the buffers "S1" and "S2", SRAM buffers of
/// the output's n, h and c, 16 columns wide. A slice output has its root's aligned extent and the
/// written region of the slice.
PadFixture MakePadFixture(const MarchConfig& march, testing::SramModel& model, const PadShape& shape);

/// The padded root's elements in n, h, w, c order: `input` (of `in_dims`) padded numpy-style,
/// with `value` ("constant", mode 0) or the nearest input element ("edge", mode 1).
std::vector<int64_t> ReferencePad(const std::vector<int64_t>& input, const PadShape& shape);

/// The padded root's extent.
T4<uint32_t> PaddedDims(const PadShape& shape);

}  // namespace qxdk::march_test
