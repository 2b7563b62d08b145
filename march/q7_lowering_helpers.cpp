// Builders that several first-generation lowerings share.
#include "march/q7_lowering_helpers.h"

#include <utility>

#include "inst/roi_insts.h"

namespace qxdk {

std::shared_ptr<RoiResizeInst> MakeRoiResizeInstFromParams(std::string name, std::shared_ptr<Tensor> input,
                                                           std::shared_ptr<Tensor> output, const HwPair<int32_t>& start,
                                                           const HwPair<int32_t>& size, const HwPair<int32_t>& step,
                                                           const HwPair<int32_t>& fraction_bits, int32_t pad_mode,
                                                           int32_t intermediate_result_type) {
  // The constructor leaves every other field at the value a pick needs: no ratio or align mode,
  // bilinear interpolation, no calibration, 8-bit weights, zero padding values, signed data.
  return std::make_shared<RoiResizeInst>(std::move(name), std::move(input), std::move(output), start, size, step,
                                         fraction_bits, pad_mode, intermediate_result_type);
}

}  // namespace qxdk
