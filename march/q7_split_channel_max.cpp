// The first generation's split channel max: each batch item of the input is read as one row of
// 4-channel blocks, reordered in place into the space-to-depth layout and reduced by one 1 x 3
// convolution of stride 2 whose weight and bias are the instruction's own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"
#include "march/q7q7a_config.h"
#include "runtime/base/element_type.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// The widest row of 4-channel blocks the reorder and the convolution take in one pass.
constexpr uint32_t kMaxBlockRowWidth = 2048;

const T4<uint32_t> k8W4CBlock{1, 1, 8, 4};
const T4<uint32_t> k8W4CS2DBlock{1, 1, 16, 4};

// A root copy of `source` with its own attributes, kept in `source`'s SRAM.
std::shared_ptr<Tensor> DetachedClone(Tensor& source) {
  std::shared_ptr<Tensor> clone = source.Clone();
  clone->DetachFromParent();
  return clone;
}

// Turns the detached copy `view` into an int8 feature of `dims` in `layout`, aligned to `block`,
// with `sram_alignment` and `loadstore_alignment` as its two minimum alignments and one zero shift
// per channel.
void ShapeInt8View(Tensor& view, uint32_t layout, const T4<uint32_t>& dims, const T4<uint32_t>& block,
                   const T4<uint32_t>& sram_alignment, const T4<uint32_t>& loadstore_alignment) {
  if (!view.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *view.attributes;
  a.element_type = ELEMENT_TYPE_INT8;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_sram_layout_alignment = sram_alignment;
  a.min_loadstore_alignment = loadstore_alignment;
  // A view whose dims the source's dim vector cannot express becomes four-dimensional.
  view.ResetRealDim(dims);
  view.SetAlignedDim(dims.AlignCeil(block));
  a.shift_scale_axes = {3};
  view.SetShifts(std::vector<int8_t>(dims.c, 0));
}

Roi WholeOf(const Tensor& tensor) { return Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()); }

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformSplitChannelMax(const std::shared_ptr<Inst>& inst) const {
  if (dynamic_cast<const SplitChannelMaxOutInst*>(inst.get()) == nullptr) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 3 || inst->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  Tensor& input = *inst->inputs[0];
  Tensor& output = *inst->outputs[0];

  const Roi roi = inst->GetOutputWrittenRoi();
  const Roi in_roi = inst->InferInputRoisBackward({roi}).at(0);
  const T4<uint32_t> aligned = input.GetAlignedDim();
  // The convolution reads each batch item as one consecutive row, so the region must be the
  // input's whole aligned extent.
  if (!(in_roi.size.AlignCeil(input.GetMinAlignment()) == aligned)) {
    QXDK_INTERNAL_ERROR("input shall be sram consecutive, there should not be padding.");
  }
  const uint32_t per_item = aligned.reduceMultiply() / aligned.n;
  if (per_item % 64 != 0) QXDK_INTERNAL_ERROR();
  const uint32_t width = per_item / 4;
  if (width > kMaxBlockRowWidth || width % 8 != 0) {
    QXDK_INTERNAL_ERROR(
        "Input feature width of SplitChannelmaxOutput should be aligned at 8 and not be greater than 2048.");
  }
  const SramPosition in_position = input.GetSramPositionOfRootCoord(*this, in_roi.coord);
  const SramPosition out_position = output.GetSramPositionOfRootCoord(*this, roi.coord);

  std::shared_ptr<Tensor> reorder_in = DetachedClone(input);
  reorder_in->name = input.name + "_reorder_input";
  ShapeInt8View(*reorder_in, LAYOUT_NHCW_8W4C, {aligned.n, 1, width, 4}, k8W4CBlock, k8W4CBlock, k8W4CBlock);
  reorder_in->sram_position = in_position;

  // The reorder works in place: its output is the same SRAM in the space-to-depth layout.
  std::shared_ptr<Tensor> reorder_out = DetachedClone(*reorder_in);
  reorder_out->name = input.name + "_reorder_output";
  reorder_out->ResetFeatureType();
  ShapeInt8View(*reorder_out, LAYOUT_NHCW_8W4C_S2D, {aligned.n, 1, width, 4}, k8W4CS2DBlock, k8W4CBlock, k8W4CS2DBlock);

  std::vector<std::shared_ptr<Inst>> result;
  auto reorder = MakeReorderInst(inst->name + "_reorder", reorder_in, reorder_out);
  reorder->SetOutputWrittenRoi(WholeOf(*reorder_out));
  result.push_back(reorder);

  std::shared_ptr<Tensor> weight = DetachedClone(*inst->inputs[1]);
  std::shared_ptr<Tensor> bias = DetachedClone(*inst->inputs[2]);
  std::shared_ptr<Tensor> conv_out = DetachedClone(output);
  conv_out->name = output.name + "_conv_output";
  conv_out->ResetFeatureType();
  ShapeInt8View(*conv_out, LAYOUT_NHCW_8W4C, {aligned.n, 1, width / 2, 8}, k8W4CBlock, k8W4CBlock, k8W4CBlock);
  conv_out->sram_position = out_position;

  auto conv =
      MakeConvInst(inst->name + "_conv", reorder_out, weight, bias, nullptr, conv_out, {1, 3}, {0, 0}, {1, 2}, 1);
  conv->conv_type = NORMAL;
  conv->SetOutputWrittenRoi(WholeOf(*conv_out));
  result.push_back(conv);

  Inst* root = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& made : result) {
    made->SetOriginalInst(root);
    made->pe_number = inst->pe_number;
    made->core_id = inst->core_id;
  }
  // Only a model output made for the split may take the result.
  if (!conv_out->attributes->channel_max_split_output) QXDK_INTERNAL_ERROR();
  return result;
}

}  // namespace qxdk
