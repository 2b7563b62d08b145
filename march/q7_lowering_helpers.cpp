// Builders that several first-generation lowerings share.
#include "march/q7_lowering_helpers.h"

#include <utility>

#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/tensor.h"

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

void SetBlockAlignments(Tensor& root, const T4<uint32_t>& block) {
  if (!root.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *root.attributes;
  a.min_sram_layout_alignment = block;
  a.min_loadstore_alignment = block;
  a.inplace_alignment = block;
  a.stage_dim_a = block;
}

void SetBlockLayout(Tensor& root, uint32_t layout, const T4<uint32_t>& block) {
  SetBlockAlignments(root, block);
  root.attributes->layout = layout;
  root.attributes->stage_flags[kLayoutDetermined] = true;
}

}  // namespace qxdk
