// Space-to-depth region fetches lowered through the plain partner layout.
#include "compiler/splitting/s2d_fetch_roi_lowering.h"

#include <memory>
#include <string>

#include "backend/codegen_state.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {

namespace {

// A failed lookup goes to the fatal check, so callers use the reference without testing a status.
const qxrt_layout_info_t& LayoutOf(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return *info;
}

// The mapping runs both ways between a space-to-depth layout and its plain form; a layout outside
// these two pairs is a fatal error.
uint32_t PlainPartner(uint32_t layout) {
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
      RuntimeFatalCheck(qxrtErrorIllegalLayout, QXDK_SOURCE_ID, __LINE__);
  }
}

// The last slice belongs to the range, hence the strict comparison: slices 0 to 3 and 4 to 7 are
// disjoint, while 0 to 4 and 4 to 7 are not.
bool SlicesDisjoint(const SramRange& a, const SramRange& b) {
  return a.GetLastSlice() < b.slice_id || b.GetLastSlice() < a.slice_id;
}

// A view like `view` (same extent and offset) of `root`, sharing its attributes.
std::shared_ptr<Tensor> ViewOf(Tensor& view, const std::shared_ptr<Tensor>& root) {
  std::shared_ptr<Tensor> copy = view.Clone();
  copy->parent_tensor = root;
  // Sharing the root's attributes gives the view the root's layout; parent and attributes must
  // both be replaced before the consistency check.
  copy->attributes = root->attributes;
  if (!copy->attributes->IsConsistentWithOwner()) QXDK_INTERNAL_ERROR();
  return copy;
}

bool Inside(const Roi& r, const T4<uint32_t>& dims) {
  for (uint32_t d = 0; d < 4; ++d) {
    if (r.coord.dim(d) < 0 || static_cast<int64_t>(r.coord.dim(d)) + r.size.dim(d) > dims.dim(d)) return false;
  }
  return true;
}

// Appends either the fetch itself or its replacement: a reorder of the input to the plain layout,
// the fetch between plain views, and a reorder to the result's layout. The order of the appended
// instructions matters, as each reads what the one before wrote.
void Lower(const MarchConfig& march, const std::shared_ptr<Inst>& fetch, std::vector<std::shared_ptr<Inst>>& out) {
  const std::shared_ptr<Tensor>& in = fetch->inputs.at(0);
  const std::shared_ptr<Tensor>& result = fetch->outputs.at(0);
  const qxrt_layout_info_t& in_layout = LayoutOf(in->GetLayout());
  const qxrt_layout_info_t& out_layout = LayoutOf(result->GetLayout());
  if (in_layout.id != out_layout.id) {
    QXDK_INTERNAL_ERROR("input layout: ", in_layout.name, " is different with output layout: ", out_layout.name);
  }
  if (march.keep_s2d_fetch_roi || in_layout.s2d_factor == 1) {
    out.push_back(fetch);
    return;
  }
  // The input and result must share exactly one range or have no slice in common; a partial
  // overlap is refused.
  const bool disjoint = SlicesDisjoint(in->sram_range, result->sram_range);
  const int32_t sharing = fetch->FindInputSharingOutputSram();
  const bool same = sharing >= 0 && fetch->inputs.at(sharing)->sram_range == result->sram_range;
  if (!same && !disjoint) QXDK_INTERNAL_ERROR("input and output tensor's must be the same or no overlap");
  const uint32_t partner = PlainPartner(in->GetLayout());

  std::shared_ptr<Tensor> plain_root = in->GetParentOrSelf()->Clone();
  plain_root->DetachFromParent();
  plain_root->ResetFeatureType();
  if (!plain_root->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  plain_root->attributes->layout = partner;
  plain_root->attributes->stage_flags[kLayoutDetermined] = true;
  const std::shared_ptr<Tensor> plain_in = ViewOf(*in, plain_root);
  // Both plain views hang from the root cloned from the input's, so the plain fetch reads and
  // writes views of one tensor, and the layout set above holds for both.
  const std::shared_ptr<Tensor> plain_out = ViewOf(*result, plain_root);

  const Roi written = fetch->GetOutputWrittenRoi();
  // The correct region is the written one without its margins: start 2 and size 10 with margins 1
  // and 3 give start 3 and size 6.
  const Roi correct(written.coord + fetch->written_margin_begin,
                    written.size - (fetch->written_margin_begin + fetch->written_margin_end));
  const T4<uint32_t> block = in->CheckAlignmentDim(false);
  const Roi own = in->RoiFromParent(correct);
  if (!Inside(own, in->GetRealDim())) QXDK_INTERNAL_ERROR("the required ROI must be contained in the input");
  // The reorder takes whole blocks, clipped to the input's real extent: with blocks of 8 and a
  // real size of 10, rows 3 to 9 grow to 0 to 16 and are cut back to 0 to 10. Alignment is done in
  // the view's own coordinates, so the root offset is added only afterwards.
  Roi aligned = own.AlignOutward(block).Intersect(Roi(T4<int32_t>(0, 0, 0, 0), in->GetRealDim()));
  aligned.coord = aligned.coord + in->root_offset;
  if (!Inside(aligned, in->GetParentOrSelf()->GetRealDim())) {
    QXDK_INTERNAL_ERROR("the required ROI must be contained in the input");
  }

  // Each new instruction takes over the fetch's placement ids, and its origin is the fetch's own
  // original instruction when it has one, so origins do not chain through intermediate copies.
  auto make = [&](std::shared_ptr<Inst> inst, const Roi& w, const Roi& c) {
    inst->SetOutputWrittenRoi(w, c);
    inst->pe_number = fetch->pe_number;
    inst->core_id = fetch->core_id;
    inst->segment_id = fetch->segment_id;
    inst->layer_group_id = fetch->layer_group_id;
    inst->SetOriginalInst(fetch->original_inst != nullptr ? fetch->original_inst.get() : fetch.get());
    out.push_back(std::move(inst));
  };
  make(MakeInst<ReorderInst>("S2ToS1BeforeFetchRoi", in, plain_in), aligned, correct);
  make(MakeInst<FetchRoiInst>("S1FetchRoi", plain_in, plain_out), written, correct);
  make(MakeInst<ReorderInst>("S1ToS2AfterFetchRoi", plain_out, result), written, correct);
  // With disjoint ranges the input is reordered back from its plain view over the same aligned
  // region as in the first step. With a shared range the reorder into the result is the last step.
  if (disjoint) make(MakeInst<ReorderInst>("S1ToS2AfterFetchRoi_input", plain_in, in), aligned, correct);
}

}  // namespace

// Rebuilds each segment's list in order, so a lowered fetch's three or four instructions stand
// exactly where it stood.
void LowerS2dFetchRoi(const MarchConfig& march, std::vector<CodegenState>& segments, std::set<int>& finished_stages) {
  for (CodegenState& segment : segments) {
    std::vector<std::shared_ptr<Inst>> rewritten;
    for (const auto& inst : segment.insts) {
      if (inst->GetType() == FETCH_ROI) {
        Lower(march, inst, rewritten);
      } else {
        rewritten.push_back(inst);
      }
    }
    segment.insts = std::move(rewritten);
  }
  // The stage is recorded even when no fetch was found or changed.
  finished_stages.insert(kS2dFetchRoiStage);
}

}  // namespace qxdk
