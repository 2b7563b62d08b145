// Construction and cloning of the resampling instructions.
#include "inst/roi_insts.h"

#include "common/report.h"

namespace qxdk {

// Used when region size and step are already known. align_mode_ keeps its default 0, so no center
// offset is asked for. interpolate_with_rounding_ is derived from intermediate_result_type here,
// so a later write to intermediate_result_type_ alone leaves the two out of step.
RoiResizeInst::RoiResizeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                             const HwPair<int32_t>& coord_with_decimal, const HwPair<int32_t>& roi_size,
                             const HwPair<int32_t>& step_with_decimal, const HwPair<int32_t>& step_decimal_bits,
                             int32_t pad_mode, int32_t intermediate_result_type)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}),
      resizing_roi_coord_with_decimal_(coord_with_decimal),
      resizing_roi_size_(roi_size),
      step_with_decimal_(step_with_decimal),
      step_decimal_bit_num_(step_decimal_bits),
      pad_mode_(pad_mode),
      intermediate_result_type_(intermediate_result_type),
      interpolate_with_rounding_(intermediate_result_type == 2) {}

// Leaves resizing_roi_size_ at 0, 0 (the whole input) and step_with_decimal_ at 2147483647, the
// mark for a step not computed yet. EnsureSteps has to replace that mark before the step is used
// as a number.
RoiResizeInst::RoiResizeInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                             const HwPair<int32_t>& coord_with_decimal, int32_t align_mode,
                             const HwPair<int32_t>& step_decimal_bits, int32_t pad_mode,
                             int32_t intermediate_result_type)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}),
      align_mode_(align_mode),
      resizing_roi_coord_with_decimal_(coord_with_decimal),
      step_decimal_bit_num_(step_decimal_bits),
      pad_mode_(pad_mode),
      intermediate_result_type_(intermediate_result_type),
      interpolate_with_rounding_(intermediate_result_type == 2) {}

QXDK_DEFINE_INST_CLASS_BASICS(RoiResizeInst, ROI_RESIZE)

std::shared_ptr<RoiResizeInst> MakeRoiResizeInst(std::string name, std::shared_ptr<Tensor> in,
                                                 std::shared_ptr<Tensor> out, const HwPair<int32_t>& coord_with_decimal,
                                                 int32_t align_mode, const HwPair<int32_t>& step_decimal_bits,
                                                 int32_t pad_mode, int32_t intermediate_result_type) {
  // Picks the align-mode constructor, so the new instruction starts with its steps still to be
  // computed.
  return std::make_shared<RoiResizeInst>(std::move(name), std::move(in), std::move(out), coord_with_decimal, align_mode,
                                         step_decimal_bits, pad_mode, intermediate_result_type);
}

// The count is tested on the member inputs, because the parameter ins has been moved from by the
// time the body runs. Six inputs pass and seven are an internal error.
RoiAlignInst::RoiAlignInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                           std::vector<std::shared_ptr<Tensor>> outs, RoiAlignAttr attr)
    : Inst(std::move(name), std::move(ins), std::move(outs)), attr_(attr) {
  // Five feature levels and the ROI list are the most the hardware reads.
  if (inputs.size() > kMaxInputs) QXDK_INTERNAL_ERROR("roi align input size illegal.");
}

// Type and accept are defined singly here because Clone is written out below to carry the id over.
QXDK_DEFINE_INST_TYPE(RoiAlignInst, ROI_ALIGN)
QXDK_DEFINE_INST_ACCEPT(RoiAlignInst)

std::shared_ptr<Inst> RoiAlignInst::Clone() const {
  // The id is assigned after the copy is made, so the clone ends with the source's id whatever
  // CloneAs gave it. Two instructions then share one id.
  std::shared_ptr<Inst> clone = CloneAs<RoiAlignInst>();
  clone->id = id;
  return clone;
}

std::shared_ptr<RoiAlignInst> MakeRoiAlignInst(const std::string& name, const std::vector<std::shared_ptr<Tensor>>& ins,
                                               std::vector<std::shared_ptr<Tensor>> outs, const RoiAlignAttr& attr) {
  // The name and the input list are copied from the caller, which keeps its own, while the output
  // list is moved.
  return std::make_shared<RoiAlignInst>(name, ins, std::move(outs), attr);
}

// Fixes the input order: feature at index 0, field at index 1. Mode, padding, stride and kernel
// stay at their in-class defaults and are set on the object afterwards.
WarpingInst::WarpingInst(std::string name, std::shared_ptr<Tensor> feature, std::shared_ptr<Tensor> field,
                         std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(feature), std::move(field)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(WarpingInst, WARPING)

std::shared_ptr<WarpingInst> MakeWarpingInst(std::string name, std::shared_ptr<Tensor> feature,
                                             std::shared_ptr<Tensor> field, std::shared_ptr<Tensor> out) {
  return std::make_shared<WarpingInst>(std::move(name), std::move(feature), std::move(field), std::move(out));
}

QXDK_DEFINE_INST_CLASS_BASICS(OpticalPyramidInst, OPTICAL_PYRAMID)
BorderInterpolateInst::BorderInterpolateInst(std::string name, std::vector<std::shared_ptr<Tensor>> ins,
                                             std::vector<std::shared_ptr<Tensor>> outs)
    : Inst(std::move(name), std::move(ins), std::move(outs)) {
  // The inputs are told apart by position alone, so the exact count is checked at construction, on
  // the members that the base class has already filled.
  if (inputs.size() != 6) QXDK_INTERNAL_ERROR("BorderInterpolate IR should have 6 input");
  if (outputs.size() != 1) QXDK_INTERNAL_ERROR("BorderInterpolate IR should have 1 output");
}

QXDK_DEFINE_INST_CLASS_BASICS(BorderInterpolateInst, BORDER_INTERPOLATE)

}  // namespace qxdk
