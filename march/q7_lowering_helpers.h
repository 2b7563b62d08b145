// Builders that several first-generation lowerings share: the ROI resize that copies by picking
// every n-th element of a source view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "inst/inst.h"

namespace qxdk {

class RoiResizeInst;
class Tensor;

/// A ROI resize named `name` from `input` to `output` that reads the region of `size` (h, w)
/// from `start` (h, w) with `step` (h, w), starts and steps fixed point with `fraction_bits`
/// (h, w) fraction bits: no ratio, no align mode, bilinear, no calibration, the default
/// interpolation weights and padding values, signed data; it rounds exactly when
/// `intermediate_result_type` is 2.
std::shared_ptr<RoiResizeInst> MakeRoiResizeInstFromParams(std::string name, std::shared_ptr<Tensor> input,
                                                           std::shared_ptr<Tensor> output, const HwPair<int32_t>& start,
                                                           const HwPair<int32_t>& size, const HwPair<int32_t>& step,
                                                           const HwPair<int32_t>& fraction_bits, int32_t pad_mode,
                                                           int32_t intermediate_result_type);

}  // namespace qxdk
