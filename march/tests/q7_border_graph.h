// A first-generation border interpolation built as the optical pyramid lowering builds its own:
// folded data, the left and right channel selections, a zero bias and the border unit's two
// buffers, each placed in SRAM, for the tests of the border interpolation lowering.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/t4.h"
#include "inst/roi_insts.h"
#include "march/q7_border_blocks.h"
#include "testsupport/sram_model.h"

namespace qxdk::march_test {

/// The pixel order that the left and the right selection give each group of four pixels.
inline constexpr uint32_t kLeftOrder[4] = {0, 3, 2, 1};
inline constexpr uint32_t kRightOrder[4] = {2, 1, 0, 3};

/// The (16, 1, 1, 16) selection weight: output channel o takes input channel o / 4 * 4 +
/// order[o % 4].
std::vector<int8_t> BorderSelectionWeight(const uint32_t (&order)[4]);

struct BorderGraph {
  std::shared_ptr<BorderInterpolateInst> inst;
  BorderInterpolateTensors tensors;
};

/// A border interpolation of the data "X" of `x_dims` (4 channels) by `paddings` (left, top,
/// right, bottom) into "Y": X, B1 and B2 with shift 2 and Y with shift 3 (so that a swapped shift
/// shows), every feature in NHCW_8W4C and placed by `model` in slice groups of its own.
BorderGraph MakeBorderGraph(testing::SramModel& model, const T4<uint32_t>& x_dims,
                            const std::vector<uint32_t>& paddings);

}  // namespace qxdk::march_test
