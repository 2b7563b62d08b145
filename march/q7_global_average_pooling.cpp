// The first generation's large global average pooling as fully connected convolutions: the pooling
// unit cannot reduce a window above 7 x 7, so every group of four channels is moved whole into the
// pooling's buffer and reduced there by one convolution whose kernel covers the whole input.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_types.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

const T4<uint32_t> kInputBlock(1, 1, 8, 4);
const T4<uint32_t> kFullyConnectedBlock(1, 1, 1, 32);
// The bytes one convolution result may take: one SRAM block.
constexpr uint32_t kSramBlockBytes = 32;

std::shared_ptr<Tensor> RootCopy(Tensor& tensor) {
  std::shared_ptr<Tensor> copy = tensor.Clone();
  copy->DetachFromParent();
  return copy;
}

// The fully connected layout, fixed, with its alignments.
void SetFullyConnectedLayout(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  tensor.attributes->layout = LAYOUT_NHWC_32C;
  tensor.attributes->stage_flags[kLayoutDetermined] = true;
  SetBlockAlignments(tensor, kFullyConnectedBlock);
}

const T4<uint32_t>& RealDimsOf(const Tensor& tensor) {
  if (tensor.attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  return tensor.GetRealDim();
}

// The SRAM position of channel `channel` of `tensor` at the region's n, h and w.
SramPosition ChannelPosition(const MarchConfig& march, const Tensor& tensor, const T4<int32_t>& coord,
                             int32_t channel) {
  const T4<int32_t> at(coord.n, coord.h, coord.w, channel);
  at.ToUnsigned();
  return tensor.GetSramPositionOfRootCoord(march, at);
}

}  // namespace

InstList Q7Q7AConfig::TransformGlobalAveragePoolingToFc(const std::shared_ptr<Inst>& inst) const {
  const auto* pooling = dynamic_cast<const PoolingInst*>(inst.get());
  if (pooling == nullptr || !pooling->IsGlobalPooling()) QXDK_INTERNAL_ERROR("inst must be Global Average Pooling");
  if (inst->GetInputNumber() != 4) QXDK_INTERNAL_ERROR("Q7 GAP transfer to FC: input must be 4");
  const std::shared_ptr<Tensor> out = inst->OutputAt()->shared_from_this();
  const std::shared_ptr<Tensor> in = inst->InputAt(0)->shared_from_this();
  const std::vector<int8_t> out_shifts = out->GetParentOrSelf()->GetShifts();
  const Roi roi = inst->GetOutputWrittenRoi();
  const T4<int32_t>& c = roi.coord;
  const T4<uint32_t>& d = roi.size;

  const T4<uint32_t> block = GetLayoutBlockShape(in->GetLayout());
  if (!(in->GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(*in);
  if (!(block == kInputBlock)) QXDK_INTERNAL_ERROR("input block dim must be {1, 1, 8 ,4}");

  const std::shared_ptr<Tensor> buffer = inst->InputAt(1)->shared_from_this();
  InstList result;
  const uint32_t groups = AlignCeil<uint32_t>(d.c, 4) / 4;
  for (uint32_t g = 0; g < groups; ++g) {
    const std::string index = std::to_string(g);
    // Only the last group of a channel count that is not a multiple of 4 is short.
    const uint32_t k = (g + 1 == groups && d.c % 4 != 0) ? d.c % 4 : 4;
    const int32_t channel = c.c + static_cast<int32_t>(4 * g);

    // The group's four channels over the input's whole extent, with the input's strides.
    std::shared_ptr<Tensor> part = RootCopy(*in);
    part->ResetFeatureType();
    part->name = "MOVE_TENSOR_INPUT" + index + "_BATCH_" + inst->name;
    const T4<uint32_t>& in_dims = RealDimsOf(*in);
    const T4<uint32_t> part_dims(in_dims.n, in_dims.h, in_dims.w, k);
    part->ResetRealDim(part_dims);
    part->SetAlignedDim(in->GetAlignedDim());
    SetBlockAlignments(*part, block);
    part->sram_position = ChannelPosition(*this, *in, c, channel);

    // The same elements packed at the start of the buffer.
    std::shared_ptr<Tensor> packed = RootCopy(*buffer);
    packed->name = "OUTPUT_TEMP_BUF_OF_MOVE" + index + "_BATCH_" + inst->name;
    packed->ResetRealDim(part_dims);
    packed->SetAlignedDim(part_dims.AlignCeil(block));
    SetBlockAlignments(*packed, block);
    packed->sram_position = buffer->sram_position;
    result.push_back(MakeMoveTensorInst("MOVE_" + index + "_INPUT_PART_" + inst->name, part, packed));

    // The buffer re-read as the one input vector of a fully connected convolution.
    const std::shared_ptr<Tensor> weight = inst->inputs.at(2);
    std::shared_ptr<Tensor> fc_in = RootCopy(*packed);
    fc_in->SetTensorType(kTensorFeature);
    fc_in->name = "FC_CONV_INPUT" + index + "_BATCH_" + inst->name;
    SetFullyConnectedLayout(*fc_in);
    const T4<uint32_t>& kernel = RealDimsOf(*weight);
    const T4<uint32_t> fc_dims(d.n, kernel.h, kernel.w, kernel.c);
    fc_in->ResetRealDim(fc_dims);
    fc_in->SetAlignedDim(fc_dims.AlignCeil(kFullyConnectedBlock));
    fc_in->sram_position = buffer->sram_position;
    const std::shared_ptr<Tensor> bias = inst->inputs.at(3);

    // A whole 4-channel part of the output, also for a short last group.
    std::shared_ptr<Tensor> fc_out = RootCopy(*out);
    fc_out->ResetFeatureType();
    SetFullyConnectedLayout(*fc_out);
    fc_out->ResetRealDim({d.n, 1, 1, 4});
    fc_out->SetAlignedDim({d.n, 1, 1, 32});
    fc_out->sram_position = ChannelPosition(*this, *out, c, channel);
    if (fc_out->GetBypeSizeInSram() > kSramBlockBytes) QXDK_INTERNAL_ERROR("only write one Sram block");
    fc_out->attributes->shift_scale_axes = {3};
    fc_out->SetShifts(std::vector<int8_t>(4, out_shifts.at(0)));

    auto conv = std::make_shared<ConvInst>("FC_CONV_" + index + "_of_" + inst->name, fc_in, weight, bias, nullptr,
                                           fc_out, HwPair<uint32_t>{kernel.h, kernel.w}, HwPair<int32_t>{0, 0},
                                           HwPair<uint32_t>{1, 1}, 1);
    conv->conv_type = FULLY_CONNECTED;
    if (pooling->sq_param != nullptr) conv->SetSQuantiParam(*pooling->sq_param);
    result.push_back(conv);
  }

  Inst* root = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& made : result) {
    made->SetOriginalInst(root);
    made->SetOutputWrittenRoi(made->GetOutputWrittenRoi());
  }
  return result;
}

}  // namespace qxdk
