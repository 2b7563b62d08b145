// The first-generation post-process unit's generators: a channel maximum, and one block of a
// detection post-process, each as SetPostProcessBlock, SetPostProcessParam and PostProcess, the
// result at its fixed place in SRAM.
#include <memory>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "backend/layer_group/layer_group.h"
#include "common/numeric.h"
#include "inst/detection_insts.h"
#include "inst/in_place_input.h"
#include "inst/pool_insts.h"
#include "march/q7q7a_config.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

using q7_generators::LayoutInfoOrDie;

// The fixed place of the post-process unit's results: from slice 144, row 0.
constexpr int32_t kResultSlice = 144;

// Describes the input by its address, steps and block size, and treats the channel groups of a row
// as extra rows. The output address is not written to any instruction; the output is only checked
// to lie at the unit's fixed place.
template <typename F>
BInstList AssembleChannelMax(const Q7Q7AConfig* march_ptr, const ChannelMaxInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  auto block = std::make_shared<typename F::SetPostProcessBlock>();
  auto param = std::make_shared<typename F::SetPostProcessParam>();
  auto pp = std::make_shared<typename F::PostProcess>();
  if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  const Tensor& in = *inst->GetInput(0);
  const Tensor& out = *inst->GetOutput();
  const qxrt_layout_info_t& in_info = LayoutInfoOrDie(in.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  if (in_info.id != LAYOUT_NHCW_8W4C) {
    QXDK_INTERNAL_ERROR("unsupported layout for channel max, export LAYOUT_NHCW_8W4C, but ", in_info.name);
  }
  const qxrt_layout_info_t& out_info = LayoutInfoOrDie(out.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  if (out_info.id != LAYOUT_NHWC_32W2C) {
    QXDK_INTERNAL_ERROR("unsupported layout for channel max, export LAYOUT_NHWC_32W2C, but ", out_info.name);
  }
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  // The operation is done in a single block, which is therefore also the last.
  block->SetBlockLastFlag(1);
  block->SetParam1(0);
  block->SetParam4(0);
  block->SetParam5(0);
  block->SetParam6(0);
  block->SetParam7(0);
  param->SetParam1(0);
  param->SetParam3(0);
  param->SetParam4(0);
  // This field tells the unit's two uses apart: 1 here, 0 for the detection post-process.
  pp->SetParam0(1);
  pp->SetParam5(0);
  pp->SetParam6(0);
  pp->SetParam7(static_cast<uint32_t>(inst->class_offset));

  const Roi region = q7_generators::ClipToTensor(in, rois.at(0));
  // No step between batches is programmed, so the region must hold one batch.
  if (region.size.n != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> in_block = q7_generators::CheckedLayoutBlock(in);
  if (!region.coord.IsAligned(in_block)) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> steps = in.GetSramByteSteps(march);
  const SramRange range = GetTouchedSramRange(march, *inst, in);
  const q7_generators::SramAddressGroup group =
      q7_generators::GetSramAddressGroup(march, in, range, region.coord, QXDK_SOURCE_ID, __LINE__);
  pp->SetParam2(group.base);
  pp->SetParam4(group.last_slice);
  pp->SetParam1(group.row);
  pp->SetParam3(group.slice);

  const uint32_t groups = inst->group_number;
  // Several groups must share the channels evenly, each starting on a channel block. With 64
  // channels, 2 groups and blocks of 4, each group has 32.
  if (groups >= 2) {
    const uint32_t per_group = DivExactly<uint32_t>(region.size.c, groups);
    // A group may occupy more channels than it really uses, as padding, but not fewer.
    if (per_group < inst->channel_per_group) QXDK_INTERNAL_ERROR();
    q7_generators::CheckedLayoutBlock(in);
    if (per_group % in_block.c != 0) QXDK_INTERNAL_ERROR();
  }
  // The real channel count is given, less one, so padding channels stay out of the maximum.
  pp->SetParam8(inst->channel_per_group - 1);

  const T4<uint32_t> out_block = q7_generators::CheckedLayoutBlock(out);
  const T4<uint32_t> aligned = region.size.AlignCeil(out_block);
  // Each group counts as a row of its own: 10 rows with 4 groups are written as 39.
  block->SetParam3(aligned.h * groups - 1);
  block->SetParam2(aligned.w - 1);
  param->SetParam0(steps.c);
  // The step from one row to the next is shared out among the groups. If a row takes 64 and has 4
  // groups, the step is 16, and four steps reach the next row.
  param->SetParam2(DivExactly<uint32_t>(steps.h, groups));
  // A larger minimum alignment would leave gaps between rows, while the result is laid down
  // without any.
  if (!(out.GetMinAlignment() == out_block)) QXDK_INTERNAL_ERROR("Output must be consecutive in SRAM");

  const Roi out_region = q7_generators::ClipToTensor(out, rois.back());
  if (!out_region.coord.IsAligned(out_block)) QXDK_INTERNAL_ERROR();
  const SramPosition position = out.GetSramPositionOfCoordEx(march, out_region.coord, false);
  // The range and the position are checked separately: a range in the right place is not enough if
  // the written region starts further into it.
  if (out.sram_range.slice_id != kResultSlice) QXDK_INTERNAL_ERROR("wrong fixed output sram range");
  if (out.sram_range.slice_width != 16) QXDK_INTERNAL_ERROR("wrong fixed output sram range");
  if (!(position == SramPosition(kResultSlice, 0))) QXDK_INTERNAL_ERROR("wrong fixed output sram position");
  return {block, param, pp};
}

// The exponent e of 2^e == `stride`.
uint32_t Log2OfStride(int32_t stride) {
  // A stride of 8 gives 3. The comparison is unsigned, so bit 31 is covered too; 0 and values with
  // several bits set match nothing and reach the error below.
  for (uint32_t e = 0; e < 32; ++e) {
    if (static_cast<uint32_t>(stride) == uint32_t{1} << e) return e;
  }
  QXDK_UNREACHABLE(" not a power of 2");
}

// First verifies the number, layouts and places of inputs and output for the block's position in
// the sequence, then fills the instructions. Blocks are chained through SRAM: an earlier block
// leaves its intermediate result at the fixed place and the next one continues it there.
template <typename F>
BInstList AssembleDetectionPostProcess(const Q7Q7AConfig* march_ptr, const DetectionPostProcessInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  const DetectionPostProcessAttr& attr = inst->attributes;
  // The block flags: the first block starts a fresh intermediate result, the last one also runs
  // stage 2 and writes the final result.
  const bool first = inst->flag_a != 0;
  const bool last = inst->flag_c != 0;
  const uint32_t n = inst->GetInputNumber();
  // An Inst that is not table-encoded is refused, whatever its number of inputs.
  if (!inst->GetIsTableEncoded()) {
    const uint32_t unencoded = (first ? 1u : 2u) + 2u + (attr.image_size_fixed ? 0u : 1u);
    if (n == unencoded) QXDK_INTERNAL_ERROR();
    QXDK_INTERNAL_ERROR();
  }
  // The first block has two inputs, the feature and the NHWC_32C input. Later ones have the
  // intermediate result between them, at index 1.
  if (n != (first ? 2u : 3u)) QXDK_INTERNAL_ERROR();
  const Tensor* in_place = FindInPlaceInput(*inst);
  // A later block writes over the intermediate result it reads, so input 1 must be its in-place
  // input; the first block has nothing to continue.
  if (first) {
    if (in_place != nullptr) QXDK_INTERNAL_ERROR();
  } else if (in_place != inst->GetInput(1)) {
    QXDK_INTERNAL_ERROR();
  }
  for (uint32_t i = 0; i < n; ++i) {
    const Tensor& input = *inst->GetInput(i);
    const qxrt_layout_info_t& info = LayoutInfoOrDie(input.GetLayout(), QXDK_SOURCE_ID, __LINE__);
    if (i == 0) {
      if (info.id != LAYOUT_NHCW_8W4C) {
        QXDK_INTERNAL_ERROR("unsupported layout for dpp, expect LAYOUT_NHCW_8W4C, but ", info.name);
      }
    } else if (i == n - 1) {
      if (info.id != LAYOUT_NHWC_32C) {
        QXDK_INTERNAL_ERROR("unsupported layout for dpp, expect LAYOUT_NHWC_32C, but ", info.name);
      }
    } else {
      // The input in the middle must be the very tensor found as the selected output, not merely
      // one with the same layout.
      if (GetDppSelectedOutput(*inst).get() != &input) QXDK_INTERNAL_ERROR();
      if (info.id != LAYOUT_NHCW_8W4C) {
        QXDK_INTERNAL_ERROR("unsupported layout for dpp, expect LAYOUT_NHCW_8W4C, but ", info.name);
      }
    }
  }
  const Tensor& out = *inst->GetOutput();
  const qxrt_layout_info_t& out_info = LayoutInfoOrDie(out.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  if (last) {
    if (out_info.id != LAYOUT_NHWC_4W8C) {
      QXDK_INTERNAL_ERROR("unsupported layout for dpp, expect LAYOUT_NHWC_4W8C, but ", out_info.name);
    }
  } else if (out_info.id != LAYOUT_NHCW_8W4C) {
    QXDK_INTERNAL_ERROR("unsupported layout for dpp, expect LAYOUT_NHCW_8W4C, but ", out_info.name);
  }
  // The final result takes 16 slices and an intermediate one 8, both from the same first slice.
  if (last) {
    if (out.sram_range.slice_width != 16) QXDK_INTERNAL_ERROR();
  } else if (out.sram_range.slice_width != 8) {
    QXDK_INTERNAL_ERROR();
  }
  if (out.sram_range.slice_id != kResultSlice) QXDK_INTERNAL_ERROR();
  if (out.sram_position.slice_id != kResultSlice) QXDK_INTERNAL_ERROR();
  if (out.sram_position.slice_offset != 0) QXDK_INTERNAL_ERROR();
  // The intermediate result has to be exactly where a block that is not the last writes it: 8
  // slices from slice 144, row 0. No instruction field set below carries its address.
  if (!first) {
    const Tensor& intermediate = *inst->GetInput(1);
    if (intermediate.sram_range.slice_width != 8) QXDK_INTERNAL_ERROR();
    if (intermediate.sram_range.slice_id != kResultSlice) QXDK_INTERNAL_ERROR();
    if (intermediate.sram_position.slice_id != kResultSlice) QXDK_INTERNAL_ERROR();
    if (intermediate.sram_position.slice_offset != 0) QXDK_INTERNAL_ERROR();
  }

  auto block = std::make_shared<typename F::SetPostProcessBlock>();
  auto param = std::make_shared<typename F::SetPostProcessParam>();
  auto pp = std::make_shared<typename F::PostProcess>();
  const Tensor& feature = *inst->GetInput(0);
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});
  const Roi region = q7_generators::ClipToTensor(feature, rois.at(0));
  const T4<uint32_t> feature_block = q7_generators::CheckedLayoutBlock(feature);
  if (!region.coord.IsAligned(feature_block)) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> steps = feature.GetSramByteSteps(march);
  param->SetParam0(steps.c);
  param->SetParam2(steps.h);
  const uint32_t channels = inst->GetClippedInputRoi(&feature).size.c;
  const uint32_t anchors = static_cast<uint32_t>(attr.num_anchors.at(0));
  // The anchors share the channels evenly, so that one constant step leads from each anchor to the
  // next.
  if (channels % anchors != 0) QXDK_INTERNAL_ERROR();
  // Each row of a slice holds one word of the per-anchor channels.
  if ((channels / anchors) % march.slice_word != 0) QXDK_INTERNAL_ERROR();
  // The step between anchors: words per anchor times the channel step. With 96 channels, 3 anchors
  // and a word of 8, it is 32 / 8 = 4 channel steps. It reads parameter 0 back, so that must be
  // set first.
  param->SetParam1(DivExactly<uint32_t>(channels / anchors, march.slice_word) * param->GetParam0());
  param->SetParam4(static_cast<uint32_t>(attr.anchor_start_addr.at(0)));
  param->SetParam3(anchors - 1);

  const SramRange range = GetTouchedSramRange(march, *inst, feature);
  const q7_generators::SramAddressGroup group =
      q7_generators::GetSramAddressGroup(march, feature, range, region.coord, QXDK_SOURCE_ID, __LINE__);
  pp->SetParam2(group.base);
  pp->SetParam4(group.last_slice);
  pp->SetParam1(group.row);
  pp->SetParam3(group.slice);
  pp->SetParam0(0);
  // The class count is stored less one, like the anchor count and the block size.
  pp->SetParam8(static_cast<uint32_t>(attr.class_num_list.at(0)) - 1);
  pp->SetParam7(static_cast<uint32_t>(attr.class_offset_list.at(0)));
  pp->SetParam6(first ? 1 : 0);
  // The seed matters only where a fresh result begins; later blocks pass 0.
  pp->SetParam5(first ? static_cast<uint32_t>(attr.initial_seed) : 0);

  // Strides are given as exponents, so 16 becomes 4, and a stride that is not a power of 2 is
  // refused.
  block->SetParam7(Log2OfStride(attr.feature_stride_h.at(0)));
  block->SetParam6(Log2OfStride(attr.feature_stride_w.at(0)));
  // The block's place and size come from the region recorded on the Inst, not from the clipped
  // region used for the SRAM address above.
  const Roi& hw = inst->input_regions.at(0);
  block->SetParam4(static_cast<uint32_t>(hw.coord.h));
  block->SetParam5(static_cast<uint32_t>(hw.coord.w));
  block->SetParam3(hw.size.h - 1);
  block->SetParam2(hw.size.w - 1);
  block->SetParam1(attr.use_clipping_list.at(0));
  block->SetBlockLastFlag(last ? 1 : 0);
  return {block, param, pp};
}

}  // namespace

// Takes no register map, unlike the loads and stores, because the unit reads and writes SRAM only.
BInstList AssembleChannelMaxQ7(const Q7Q7AConfig* march, const ChannelMaxInst* inst) {
  return AssembleChannelMax<Q7Family>(march, inst);
}
BInstList AssembleChannelMaxQ7A(const Q7Q7AConfig* march, const ChannelMaxInst* inst) {
  return AssembleChannelMax<Q7AFamily>(march, inst);
}
// Each call assembles one block, so the caller makes one call per block, in order from first to
// last.
BInstList AssembleDetectionPostProcessQ7(const Q7Q7AConfig* march, const DetectionPostProcessInst* inst) {
  return AssembleDetectionPostProcess<Q7Family>(march, inst);
}
BInstList AssembleDetectionPostProcessQ7A(const Q7Q7AConfig* march, const DetectionPostProcessInst* inst) {
  return AssembleDetectionPostProcess<Q7AFamily>(march, inst);
}

}  // namespace qxdk
