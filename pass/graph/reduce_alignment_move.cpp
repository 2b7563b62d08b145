// The alignment-reducing move of a model tensor.
#include "pass/graph/reduce_alignment_move.h"

#include "common/layout_helpers.h"
#include "common/report.h"

namespace qxdk::pass {

// Builds a detached clone of a model tensor whose dimensions are rounded up only as far as its
// layout and load/store alignments require, then returns a move joining the two. Data flows from
// clone to tensor for an input and the other way for an output; any other tensor is an internal
// error.
std::shared_ptr<MoveTensorInst> MakeReduceAlignmentMove(const std::shared_ptr<Tensor>& tensor) {
  Tensor& t = *tensor;
  if (!t.IsModelInput() && !t.IsModelOutput()) QXDK_INTERNAL_ERROR();
  const bool sharing = t.SharesDdr() || t.HasDdrSharers();
  const T4<uint32_t> block = GetLayoutBlockShape(t.GetLayout());
  const T4<uint32_t> loadstore = t.attributes->min_loadstore_alignment;
  if (t.attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t> real = t.GetRealDim();
  // With real C 5 and load/store alignment 4, an aligned C of 8 is already compact; sharing forces
  // the move even then.
  if (t.GetAlignedDim() == real.AlignCeil(loadstore) && !sharing) return nullptr;

  std::shared_ptr<Tensor> compact = tensor->Clone();
  compact->DetachFromParent();
  if (!compact->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *compact->attributes;
  a.layout = t.GetLayout();
  a.stage_flags[kLayoutDetermined] = true;
  a.min_loadstore_alignment = loadstore;
  a.min_sram_layout_alignment = block;
  compact->SetAlignedDim(real.AlignCeil(compact->GetMinAlignment()));
  compact->SetDdrDim(compact->GetAlignedDim());
  // Equal dimensions are legitimate only under sharing, where the move is made regardless of size.
  if (!sharing && compact->GetAlignedDim() == t.GetAlignedDim()) {
    QXDK_INTERNAL_ERROR("move (reducing dim) but dim is not reduced ?");
  }

  std::shared_ptr<Tensor> from = compact;
  std::shared_ptr<Tensor> to = tensor;
  if (t.IsModelOutput()) {
    // The accelerator writes the tensor without DDR paddings; the compact model output keeps them.
    const T4<uint32_t> padding = t.GetDdrPaddingDim();
    // The padding must be read before this clears it, since the compact DDR size below still
    // includes it.
    t.SetDdrPadding({0, 0, 0, 0});
    t.SetDdrDim(t.GetAlignedDim());
    compact->SetDdrDim((real + padding).AlignCeil(compact->GetMinAlignment()));
    std::swap(from, to);
  }
  return MakeMoveTensorInst("reduce_alignment_of_" + compact->name, from, to);
}

}  // namespace qxdk::pass
