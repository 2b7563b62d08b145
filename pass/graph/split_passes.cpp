// Split lowering: one single-output split per output of a multi-output split, and the single-output
// splits that are not DDR views turned into slice fills.
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/shape_insts.h"
#include "inst/view_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// A split is a ConcatSplitInst with fewer than two inputs.
ConcatSplitInst* AsSplit(Inst& inst) {
  // An instruction with no input at all also counts as a split here. Null tells both passes to
  // leave the instruction as it is.
  if (inst.GetType() != CONCAT_SPLIT || inst.GetInputNumber() >= 2) return nullptr;
  auto* split = dynamic_cast<ConcatSplitInst*>(&inst);
  QXDK_CHECK(split != nullptr);
  return split;
}

// The axis follows the n, h, w, c order as 0 to 3. The range check has to come before the cast,
// which would turn a negative direction into a huge index.
uint32_t SplitAxis(const ConcatSplitInst& split) {
  if (split.direction < 0 || split.direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", split.direction);
  return static_cast<uint32_t>(split.direction);
}

// The Inst a replacement links to: the replaced Inst's own origin when it has one.
Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

}  // namespace

void PassFormatSplit::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> formatted;
  formatted.reserve(pm.insts_.size());
  for (auto& inst : pm.insts_) {
    ConcatSplitInst* split = AsSplit(*inst);
    if (split == nullptr) {
      // Moving out of the old list is fine because the whole list is replaced after the loop.
      formatted.push_back(std::move(inst));
      continue;
    }
    Tensor* first = split->OutputAt(0);
    const uint32_t axis = SplitAxis(*split);
    (void)split->GetSmallTensorOffset(first, 0);
    const uint32_t outputs = split->GetOutputNumber();
    if (outputs == 1) {
      formatted.push_back(std::move(inst));
      continue;
    }
    // Running start of each part along the split axis: outputs of 4, 8 and 4 get the offsets 0, 4
    // and 12.
    int64_t offset = 0;
    for (uint32_t i = 0; i < outputs; ++i) {
      std::shared_ptr<Inst> copy = split->Clone();
      auto& part = static_cast<ConcatSplitInst&>(*copy);
      // Each clone keeps one of the original output tensors itself, so instructions that read the
      // outputs need no rewiring.
      part.outputs = {split->outputs[i]};
      part.fixed_offset = static_cast<int32_t>(offset);
      offset += split->outputs[i]->GetRealDim().dim(axis);
      formatted.push_back(std::move(copy));
      ++pm.num_changes_;
    }
  }
  pm.insts_ = std::move(formatted);
}

void PassTransformSplitInst::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  for (auto& inst : pm.insts_) {
    ConcatSplitInst* split = AsSplit(*inst);
    if (split == nullptr || split->GetViewMode()) continue;
    // Multi-output splits must already have been divided by PassFormatSplit; one that arrives here
    // is an internal error.
    if (split->GetInputNumber() != 1 || split->GetOutputNumber() != 1) {
      QXDK_INTERNAL_ERROR("Here, split input number should be 1 and output number should be 1.");
    }
    const std::shared_ptr<Tensor>& in = split->inputs[0];
    const std::shared_ptr<Tensor>& out = split->outputs[0];
    if (!IsSameLayoutBlock(out->GetLayout(), in->GetLayout())) {
      QXDK_INTERNAL_ERROR("split input&output should have same layout except order");
    }
    const T4<uint32_t>& in_dim = in->GetRealDim();
    const T4<uint32_t>& out_dim = out->GetRealDim();
    const uint32_t axis = SplitAxis(*split);
    const T4<int32_t> offset = split->GetSmallTensorOffset(out.get(), 0);
    // The region starts at the offset and runs to the input's end: the output window bounds it.
    const Roi region = Roi(offset, in_dim).Intersect(Roi(T4<int32_t>(0, 0, 0, 0), in_dim));
    const T4<int32_t> ones(1, 1, 1, 1);
    // Taking 4 of 16 channels from offset 8 gives a region of 8 to 16, while this window ends at 4
    // in the output.
    const T4<int32_t> out_end(static_cast<int32_t>(out_dim.n), static_cast<int32_t>(out_dim.h),
                              static_cast<int32_t>(out_dim.w), static_cast<int32_t>(out_dim.c));
    std::shared_ptr<SliceFillInst> slice =
        MakeSliceFillInst("slice_" + in->name + "_" + split->name, {in}, {out}, region.coord, region.OuterEndCoord(),
                          ones, T4<int32_t>(0, 0, 0, 0), out_end, ones);
    slice->work_mode_ = march.default_slice_fill_work_mode;
    if (march.IsV31Family()) {
      if (axis == 3) {
        // Mode 5 needs a channel split whose input alignment is 1 in n, h and c; the width
        // alignment is not consulted.
        const T4<uint32_t> block = in->GetAlignmentDim();
        slice->work_mode_ = block.n == 1 && block.h == 1 && block.c == 1 ? 5 : 6;
      } else {
        slice->work_mode_ = 6;
      }
    }
    slice->SetOriginalInst(OriginOf(*split));
    // This drops the list's hold on the split, so the names, tensors and origin taken from it must
    // be read before.
    inst = std::move(slice);
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
