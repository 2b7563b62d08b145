// The first-generation pooling generator: a 2x2 or 3x3 pooling on NHCW_8W4C becomes the
// feature-address, feature-shape and pooling instructions, its padding taken from the regions of
// its input and output.
#include <memory>
#include <string>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "common/numeric.h"
#include "inst/in_place_input.h"
#include "inst/pool_insts.h"
#include "march/interface/support_rules.h"
#include "march/q7q7a_config.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

// Works back from the written output region to the input region it needs, clips that to the tensor
// and moves it to a block boundary. The distance between the requested origin and the final one
// becomes the padding, so no padding attribute of the Inst is read.
template <typename F>
BInstList AssemblePooling(const Q7Q7AConfig* march_ptr, const PoolingInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != nullptr) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  auto fa = std::make_shared<typename F::SetFeatureAddr>();
  auto fs = std::make_shared<typename F::SetFeature>();
  auto pl = std::make_shared<typename F::Pooling>();

  const uint32_t kernel_h = inst->kernel[0];
  const uint32_t kernel_w = inst->kernel[1];
  const std::string description = KernelSizeToString({kernel_h, kernel_w}) + " pooling (" + inst->name + ")";
  if (kernel_h != 2 && kernel_h != 3) RefuseByRule(SupportRuleId::kFirstGenerationPoolingUnitKernel, description);
  if (kernel_w != kernel_h) RefuseByRule(SupportRuleId::kFirstGenerationPoolingUnitKernel, "non-square ", description);
  // The kernel is stored less 2, so 2x2 gives 0 and 3x3 gives 1.
  pl->SetParam6(kernel_h - 2);
  pl->SetParam5(inst->pooling_mode_ != 0 ? 1 : 0);

  const Roi written = inst->GetOutputWrittenRoi();
  // The first region belongs to the input; the last one is used for the output below.
  const std::vector<Roi> rois = inst->InferInputRoisBackward({written});

  // The input.
  const Tensor& in = *inst->GetInput(0);
  const qxrt_layout_info_t& in_info = q7_generators::LayoutInfoOrDie(in.GetLayout(), QXDK_SOURCE_ID, __LINE__);
  if (in_info.id != LAYOUT_NHCW_8W4C)
    QXDK_INTERNAL_ERROR("pooling input layout only support NHCW_8W4C, but ", in_info.name);
  Roi requested;
  // The request is kept before clipping, since both paddings are measured from it. A request
  // starting at row -1 is clipped to row 0 and yields a top padding of 1.
  Roi region = q7_generators::ClipToTensor(in, rois.at(0), &requested);
  const T4<uint32_t> block = q7_generators::CheckedLayoutBlock(in);
  // The region starts at the next block boundary; the columns skipped count as left padding.
  const uint32_t m = static_cast<uint32_t>(region.coord.w) % block.w;
  // With blocks 8 wide and a region starting at column 7, the shift is 1: the region starts at
  // column 8, is one column narrower, and the left padding grows by 1.
  if (m != 0) {
    q7_generators::CheckedLayoutBlock(in);
    const uint32_t shift = block.w - m;
    region.coord.w += static_cast<int32_t>(shift);
    region.size.w -= shift;
  }
  q7_generators::CheckedLayoutBlock(in);
  // Only the width was moved, so the other dimensions must already start on a block boundary.
  if (!region.coord.IsAligned(block)) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> in_steps = in.GetSramByteSteps(march);
  const SramRange in_range = GetTouchedSramRange(march, *inst, in);
  const q7_generators::SramAddressGroup in_group =
      q7_generators::GetSramAddressGroup(march, in, in_range, region.coord, QXDK_SOURCE_ID, __LINE__);
  fa->SetParam6(in_group.base);
  fa->SetParam3(in_group.last_slice);
  fa->SetParam7(in_group.row);
  fa->SetParam1(in_group.slice);
  // Channels are counted in groups of 4, less one: 30 channels round up to 32 and give 7.
  fs->SetParam4(AlignCeil<uint32_t>(region.size.c, 4) / 4 - 1);
  fs->SetParam3(region.size.w - 1);
  fs->SetParam2(region.size.h - 1);
  fs->SetParam0(in_steps.c);
  fs->SetParam1(in_steps.h);
  // The left value covers the columns cut off by clipping and those skipped for alignment; the top
  // value comes from clipping alone.
  const uint32_t pad_top = static_cast<uint32_t>(region.coord.h - requested.coord.h);
  const uint32_t pad_left = static_cast<uint32_t>(region.coord.w - requested.coord.w);
  pl->SetParam1(pad_top);
  pl->SetParam0(pad_left);
  // A 2x2 input region must therefore start inside the tensor and on a block boundary, while a 3x3
  // one has to be clipped or shifted on the left.
  if (kernel_h == 2 && (pad_top != 0 || pad_left != 0)) QXDK_INTERNAL_ERROR("2x2 pooling does not support padding");
  if (kernel_h == 3 && pad_left == 0) QXDK_INTERNAL_ERROR("3x3 pooling must have left padding");

  // The output.
  const Tensor& out = *inst->GetOutput();
  const Roi out_region = q7_generators::ClipToTensor(out, rois.back());
  const T4<uint32_t> out_block = q7_generators::CheckedLayoutBlock(out);
  if (!out_region.coord.IsAligned(out_block)) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> out_steps = out.GetSramByteSteps(march);
  const SramRange out_range = GetTouchedSramRange(march, *inst, out);
  const q7_generators::SramAddressGroup out_group =
      q7_generators::GetSramAddressGroup(march, out, out_range, out_region.coord, QXDK_SOURCE_ID, __LINE__);
  fa->SetParam4(out_group.base);
  fa->SetParam2(out_group.last_slice);
  fa->SetParam5(out_group.row);
  fa->SetParam0(out_group.slice);
  // The output may use either of two layouts, told apart by this field, whereas the input has just
  // one.
  if (out.GetLayout() == LAYOUT_NHCW_8W4C) {
    pl->SetParam4(0);
  } else if (out.GetLayout() == LAYOUT_NHCW_16W16C) {
    pl->SetParam4(1);
  } else {
    QXDK_INTERNAL_ERROR();
  }
  pl->SetParam3(out_steps.c);
  pl->SetParam2(out_steps.h);
  return {fa, fs, pl};
}

}  // namespace

// The first number is the height, so {2, 3} reads "2x3".
std::string KernelSizeToString(const std::pair<uint32_t, uint32_t>& kernel) {
  return std::to_string(kernel.first) + "x" + std::to_string(kernel.second);
}

// Both entry points run the same checks and differ only in the family's instruction types.
BInstList AssemblePoolingQ7(const Q7Q7AConfig* march, const PoolingInst* inst) {
  return AssemblePooling<Q7Family>(march, inst);
}
BInstList AssemblePoolingQ7A(const Q7Q7AConfig* march, const PoolingInst* inst) {
  return AssemblePooling<Q7AFamily>(march, inst);
}

}  // namespace qxdk
