// The first-generation reorder generator: an in-place change of a feature between NHCW_8W4C or
// NHCW_16W16C and its space-to-depth variant becomes one Reorder instruction.
#include <memory>

#include "backend/assembler/q7_generator_support.h"
#include "backend/assembler/q7_generators.h"
#include "common/layout_helpers.h"
#include "inst/in_place_input.h"
#include "inst/movement_insts.h"
#include "march/q7q7a_config.h"
#include "march/sram_spans.h"

namespace qxdk {
namespace {

bool SameRange(const SramRange& a, const SramRange& b) {
  return a.size == b.size && a.slice_id == b.slice_id && a.slice_offset == b.slice_offset &&
         a.slice_height == b.slice_height && a.slice_width == b.slice_width;
}

// The space-to-depth partner of a plain layout and the other way round; LAYOUT_NUM for others.
uint32_t PartnerLayout(uint32_t layout) {
  switch (layout) {
    case LAYOUT_NHCW_8W4C:
      return LAYOUT_NHCW_8W4C_S2D;
    case LAYOUT_NHCW_8W4C_S2D:
      return LAYOUT_NHCW_8W4C;
    case LAYOUT_NHCW_16W16C:
      return LAYOUT_NHCW_16W16C_S2D;
    case LAYOUT_NHCW_16W16C_S2D:
      return LAYOUT_NHCW_16W16C;
    default:
      return LAYOUT_NUM;
  }
}

template <typename F>
std::shared_ptr<BInst> AssembleReorder(const Q7Q7AConfig* march_ptr, const ReorderInst* inst) {
  if (inst == nullptr) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Q7Q7AConfig& march = *march_ptr;
  const Tensor& in = *inst->GetInput(0);
  const Tensor& out = *inst->GetOutput();
  const SramRange range = GetTouchedSramRange(march, *inst, in);
  if (!SameRange(range, GetTouchedSramRange(march, *inst, out))) QXDK_INTERNAL_ERROR();
  if (FindInPlaceInput(*inst) != &in) QXDK_INTERNAL_ERROR();
  const uint32_t in_layout = in.GetLayout();
  if (PartnerLayout(in_layout) == LAYOUT_NUM) QXDK_INTERNAL_ERROR();
  if (out.GetLayout() != PartnerLayout(in_layout)) QXDK_INTERNAL_ERROR();

  auto reorder = std::make_shared<typename F::Reorder>();
  const qxrt_layout_info_t& in_info = q7_generators::LayoutInfoOrDie(in_layout, QXDK_SOURCE_ID, __LINE__);
  const bool to_space_to_depth = in_info.s2d_factor == 1;
  // The block layout is always the space-to-depth one of the pair.
  const uint32_t block_layout = to_space_to_depth ? out.GetLayout() : in_layout;
  reorder->SetParam6(to_space_to_depth ? 1 : 0);
  reorder->SetParam5(in_info.block_w == 16 ? 1 : 0);

  const Roi written = inst->GetOutputWrittenRoi();
  const Roi region = in.RoiFromParent(written);
  const T4<uint32_t> block = GetLayoutBlockShape(block_layout);
  if (!region.coord.IsAligned(block)) QXDK_INTERNAL_ERROR();
  const Roi grown = region.AlignOutward(block);
  if (!in.GetNonConsecutiveDirections(grown).empty()) {
    QXDK_INTERNAL_ERROR(in.name, " is not SRAM consecutive when reordering");
  }
  reorder->SetParam2(grown.size.DivCeil(block).reduceMultiply() * march.GetBlockOffsetCount(block_layout, 8) - 1);
  if (range.slice_id % 4 != 0) QXDK_INTERNAL_ERROR();
  q7_generators::CheckOperandPlacement(march, in, range, QXDK_SOURCE_ID, __LINE__);
  const SramPosition start = in.GetSramPositionOfCoordEx(march, grown.coord, false);
  const SramPosition s2 = in.GetSramPositionOfCoordEx(march, written.coord, true);
  const SramPosition s3 = out.GetSramPositionOfCoordEx(march, written.coord, true);
  if (!(start == s2)) QXDK_INTERNAL_ERROR();
  if (!(start == s3)) QXDK_INTERNAL_ERROR();
  if (!start.IsInSramRange(range)) QXDK_INTERNAL_ERROR();
  reorder->SetParam0(range.GetSliceIndex(start));
  reorder->SetParam1(q7_generators::LastSliceIndex(range));
  reorder->SetParam3(static_cast<uint32_t>(start.slice_offset));
  reorder->SetParam4(range.slice_id / 4u);
  return reorder;
}

}  // namespace

std::shared_ptr<BInst> AssembleReorderQ7(const Q7Q7AConfig* march, const ReorderInst* inst) {
  return AssembleReorder<Q7Family>(march, inst);
}
std::shared_ptr<BInst> AssembleReorderQ7A(const Q7Q7AConfig* march, const ReorderInst* inst) {
  return AssembleReorder<Q7AFamily>(march, inst);
}

}  // namespace qxdk
