// The first generation's stepwise fit as reorders and convolutions: the feature is brought into a
// flat 8-pixel-wide buffer, three convolutions over SRAM buffers sum the table's int8 rises over
// the steps the input reaches (four match each input value where a rise is wider), the padding
// channels are cut and the result is brought back into the output's layout.
#include <array>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const T4<uint32_t> kFlatBlock(1, 1, 8, 4);
const T4<uint32_t> kChannelBlock(1, 1, 1, 32);

// The positions of StepwiseFitConvParams::constants: the input that holds each buffer.
enum BufferSlot : size_t { kInputView, kStage2, kStage3, kStage4, kResultView, kWeights, kBiases };

// A feature buffer of the chain: a root copy of the feature (its layout included) of `dims`,
// aligned to 8W4C blocks, with zero shifts, on the SRAM of the buffer input `storage`.
std::shared_ptr<Tensor> MakeStepwiseFitFeatureBuffer(const std::shared_ptr<Tensor>& feature, const Tensor& storage,
                                                     std::string name, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> buffer = feature->Clone();
  buffer->DetachFromParent();
  buffer->name = std::move(name);
  if (!buffer->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  buffer->ResetRealDim(dims);
  buffer->SetAlignedDim(dims.AlignCeil(kFlatBlock));
  SetBlockAlignments(*buffer, kFlatBlock);
  buffer->attributes->shift_scale_axes = {3};
  buffer->SetShifts(std::vector<int8_t>(dims.c, 0));
  buffer->sram_range = storage.sram_range;
  buffer->sram_position = storage.sram_position;
  buffer->ResetFeatureType();
  return buffer;
}

// A block of the weight or bias buffer: an SRAM-buffer root of `dims` without data, starting at
// `coord` of the buffer.
std::shared_ptr<Tensor> MakeSramViewTensor(const MarchConfig& march, const std::shared_ptr<Tensor>& buffer,
                                           std::string name, const T4<uint32_t>& dims, const T4<int32_t>& coord) {
  std::shared_ptr<Tensor> view = buffer->Clone();
  view->DetachFromParent();
  view->name = std::move(name);
  view->SetTensorType(kTensorSramBuffer);
  view->ResetTypedData(view->GetElementType());
  view->ResetRealDim(dims);
  view->SetAlignedDim(dims);
  view->sram_position = buffer->GetSramPositionOfCoordEx(march, coord, false);
  return view;
}

// A root copy of `source` of `dims` and `aligned` placed at `position` of `range`.
std::shared_ptr<Tensor> MakeCopyViewTensor(const std::shared_ptr<Tensor>& source, std::string name,
                                           const T4<uint32_t>& dims, const T4<uint32_t>& aligned,
                                           const SramRange& range, const SramPosition& position) {
  std::shared_ptr<Tensor> view = source->Clone();
  view->DetachFromParent();
  view->name = std::move(name);
  view->ResetRealDim(dims);
  view->SetAlignedDim(aligned);
  view->sram_range = range;
  view->sram_position = position;
  view->ResetFeatureType();
  return view;
}

// A copy view read or written as 32-channel pixels.
void SetChannelBlockLayout(Tensor& view) {
  TensorAttributes& a = *view.attributes;
  a.layout = LAYOUT_NHWC_32C;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_loadstore_alignment = kChannelBlock;
  a.inplace_alignment = kChannelBlock;
  a.stage_dim_a = kChannelBlock;
}

// A detached copy of a stage buffer of 1024 channels seen as 16-channel pixels, 64 to a pixel.
std::shared_ptr<Tensor> AsSixteenChannels(const std::shared_ptr<Tensor>& stage) {
  std::shared_ptr<Tensor> view = stage->Clone();
  view->DetachFromParent();
  const T4<uint32_t>& d = stage->GetRealDim();
  view->ResetRealDim({d.n, d.h, 64 * d.w, 16});
  return view;
}

std::shared_ptr<ConvInst> MakeStageConv(const std::string& name, std::shared_ptr<Tensor> input,
                                        std::shared_ptr<Tensor> weight, std::shared_ptr<Tensor> bias,
                                        std::shared_ptr<Tensor> sumin, std::shared_ptr<Tensor> output,
                                        const HwPair<uint32_t>& kernel, const HwPair<int32_t>& padding, bool relu) {
  std::shared_ptr<ConvInst> conv = MakeConvInst(name, std::move(input), std::move(weight), std::move(bias),
                                                std::move(sumin), std::move(output), kernel, padding, {1, 1}, 1);
  conv->conv_type = NORMAL;
  conv->has_relu = relu;
  return conv;
}

void Append(InstList* list, const InstList& more) { list->insert(list->end(), more.begin(), more.end()); }

}  // namespace

InstList Q7Q7AConfig::TransformStepwiseFit(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != STEPWISE_FIT) QXDK_INTERNAL_ERROR("inst must be stepwise fit");
  if (dynamic_cast<const StepwiseFitInst&>(*inst).fit_mode_ != 1) {
    QXDK_INTERNAL_ERROR("here stepwise fit must be Q7CONV mode");
  }
  if (inst->GetInputNumber() != 6) QXDK_INTERNAL_ERROR("Q7CONV mode stepwise fit input number error");
  const std::shared_ptr<Tensor> out = inst->OutputAt(0)->shared_from_this();
  const std::shared_ptr<Tensor> in = inst->inputs[0];
  const Roi roi = inst->GetOutputWrittenRoi();
  // A table of int8 rises is summed over the steps x >= v, without the unclipped copy of stage A.
  const bool rises = dynamic_cast<const StepwiseFitInst&>(*inst).HasInt8Rises();
  const StepwiseFitConvParams plan = BuildStepwiseFitParams(roi, rises);
  const auto input_of = [&](BufferSlot slot) -> const std::shared_ptr<Tensor>& {
    return inst->inputs.at(CheckedCast<size_t>(plan.constants.at(slot)));
  };
  const std::string& name = inst->name;

  const auto feature_buffer = [&](const char* prefix, const Roi& view, BufferSlot slot) {
    return MakeStepwiseFitFeatureBuffer(in, *input_of(slot), prefix + name, view.size);
  };
  const std::shared_ptr<Tensor> f1b = feature_buffer("F1B_", plan.input_view, kInputView);
  const std::shared_ptr<Tensor> f2 = feature_buffer("F2_", plan.stage_views[0], kStage2);
  // Stage A's unclipped copy, which only the form that matches each value reads.
  const std::shared_ptr<Tensor> f3 = rises ? nullptr : feature_buffer("F3_", plan.stage_views[1], kStage3);
  const std::shared_ptr<Tensor> f4 = feature_buffer("F4_", plan.stage_views[2], kStage4);
  const std::shared_ptr<Tensor> f0b = feature_buffer("F0B_", plan.result_view, kResultView);

  // The three stages' weights (four to a buffer row) and biases (one to a row) lie one after the
  // other in their buffers.
  static constexpr std::array<const char*, 3> kWeightNames = {"W23_", "W4_", "W0_"};
  static constexpr std::array<const char*, 3> kBiasNames = {"B23_", "B4_", "B0_"};
  std::array<std::shared_ptr<Tensor>, 3> weights;
  std::array<std::shared_ptr<Tensor>, 3> biases;
  uint64_t row = 0;
  for (size_t k = 0; k < 3; ++k) {
    const T4<uint32_t>& dims = plan.weight_blocks[k].size;
    weights[k] = MakeSramViewTensor(*this, input_of(kWeights), kWeightNames[k] + name, dims,
                                    {CheckedCast<int32_t>(row), 0, 0, 0});
    row += DivExactly<uint64_t>(dims.reduceMultiply(), 4);
  }
  row = 0;
  for (size_t k = 0; k < 3; ++k) {
    const T4<uint32_t>& dims = plan.bias_blocks[k].size;
    biases[k] =
        MakeSramViewTensor(*this, input_of(kBiases), kBiasNames[k] + name, dims, {CheckedCast<int32_t>(row), 0, 0, 0});
    row += dims.reduceMultiply();
  }

  InstList input_step;
  {
    const SramPosition pos = in->GetSramPositionOfRootCoord(*this, roi.coord);
    std::shared_ptr<Tensor> from =
        MakeCopyViewTensor(in, "FROM_" + in->name, roi.size, in->GetAlignedDim(), in->sram_range, pos);
    const T4<uint32_t> aligned = roi.size.AlignCeil(plan.channel_major ? kChannelBlock : kFlatBlock);
    std::shared_ptr<Tensor> to =
        MakeCopyViewTensor(in, "TO_" + in->name, roi.size, aligned, f1b->sram_range, f1b->sram_position);
    if (plan.channel_major) SetChannelBlockLayout(*to);
    if (f1b->GetBypeSizeInSram() < to->GetBypeSizeInSram()) QXDK_INTERNAL_ERROR("SRAM overflow");
    if (plan.channel_major) {
      std::shared_ptr<ReorderInst> reorder = MakeReorderInst("REORDER_INPUT_" + name, from, to);
      reorder->inputs.push_back(f0b);
      input_step = TransformReorderNHCW8W4CToNHWC32C(reorder);
    } else {
      input_step.push_back(MakeMoveTensorInst("F1-F1B_" + name, from, to));
    }
  }

  std::shared_ptr<ConvInst> conv2 =
      MakeStageConv("CONV2_" + name, f1b, weights[0], biases[0], nullptr, f2, {1, 3}, {0, 1}, true);
  std::shared_ptr<ConvInst> conv3 =
      rises ? nullptr : MakeStageConv("CONV3_" + name, f1b, weights[0], biases[0], nullptr, f3, {1, 3}, {0, 1}, false);
  if (!(f2->GetRealDim() == f4->GetRealDim()) || (f3 != nullptr && !(f3->GetRealDim() == f2->GetRealDim()))) {
    QXDK_INTERNAL_ERROR("shape must be same");
  }
  if (f2->GetRealDim().c != 1024) QXDK_INTERNAL_ERROR("4c*256");
  std::shared_ptr<ConvInst> conv4 =
      MakeStageConv("CONV4_" + name, AsSixteenChannels(f2), weights[1], biases[1],
                    f3 == nullptr ? nullptr : AsSixteenChannels(f3), AsSixteenChannels(f4), {1, 1}, {0, 0}, true);
  std::shared_ptr<ConvInst> conv0 =
      MakeStageConv("CONV0_" + name, f4, weights[2], biases[2], nullptr, f0b, {1, 1}, {0, 0}, false);

  // The last convolution leaves 8 channels per pixel of which the first 4 are the result: they
  // are packed in place, 4 to a pixel.
  const T4<uint32_t>& result = f0b->GetRealDim();
  std::shared_ptr<Tensor> padded = f0b->Clone();
  padded->name = "FROM_" + f0b->name;
  padded->SetRealDim({result.n, result.h, result.w, 4});
  padded->SetAlignedDim(result);
  if (padded->GetRealDim().c != padded->extra_alignment.c) QXDK_INTERNAL_ERROR("shape error");
  std::shared_ptr<Tensor> packed = padded->Clone();
  packed->name = "TO_" + f0b->name;
  packed->SetRealDim(padded->GetRealDim());
  packed->SetAlignedDim(padded->GetRealDim());
  if (!(packed->extra_alignment == T4<uint32_t>(0, 0, 0, 0))) {
    QXDK_INTERNAL_ERROR("aligned shape must be equal to real shape");
  }
  std::shared_ptr<MoveTensorInst> cut = MakeMoveTensorInst("CUT4C_" + name, padded, packed);

  InstList output_step;
  {
    const SramPosition pos = out->GetSramPositionOfRootCoord(*this, roi.coord);
    const T4<uint32_t>& dims = roi.size;
    std::shared_ptr<Tensor> to =
        MakeCopyViewTensor(out, "TO_" + out->name, dims, out->GetAlignedDim(), out->sram_range, pos);
    const T4<uint32_t> aligned = dims.AlignCeil(plan.channel_major ? kChannelBlock : kFlatBlock);
    std::shared_ptr<Tensor> from =
        MakeCopyViewTensor(out, "FROM_" + out->name, dims, aligned, f0b->sram_range, f0b->sram_position);
    if (plan.channel_major) {
      SetChannelBlockLayout(*from);
      if (f0b->GetBypeSizeInSram() < from->GetBypeSizeInSram()) QXDK_INTERNAL_ERROR("SRAM overflow");
      output_step = TransformReorderNHWC32CToNHCW8W4C(MakeReorderInst("REORDER_OUTPUT_" + name, from, to));
    } else {
      if (f0b->GetBypeSizeInSram() < uint64_t{2} * from->GetBypeSizeInSram()) QXDK_INTERNAL_ERROR("SRAM overflow");
      output_step.push_back(MakeMoveTensorInst("F0B-F0_" + name, from, to));
    }
  }

  InstList result_list = std::move(input_step);
  result_list.push_back(conv2);
  if (conv3 != nullptr) result_list.push_back(conv3);
  result_list.insert(result_list.end(), {conv4, conv0, cut});
  Append(&result_list, output_step);
  Inst* root = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& lowered : result_list) {
    lowered->ClearOriginalInst();
    lowered->SetOriginalInst(root);
    lowered->SetOutputWrittenRoi(lowered->GetOutputWrittenRoi());
  }
  return result_list;
}

}  // namespace qxdk
