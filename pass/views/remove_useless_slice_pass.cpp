// Removal of slices that copy a whole tensor into a whole tensor of the same real dims and the
// same quantisation shifts: the two tensors become one.
#include "common/report.h"
#include "inst/shape_insts.h"
#include "pass/graph/lowering_services.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

bool IsWholeWindow(const T4<int32_t>& begin, const T4<int32_t>& end, const T4<int32_t>& step,
                   const T4<uint32_t>& dims) {
  const T4<int32_t> whole{static_cast<int32_t>(dims.n), static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w),
                          static_cast<int32_t>(dims.c)};
  return begin == T4<int32_t>{0, 0, 0, 0} && end == whole && step == T4<int32_t>{1, 1, 1, 1};
}

void ReadInstead(const InstList& insts, const Tensor& old, const std::shared_ptr<Tensor>& replacement) {
  for (const auto& reader : CollectUsersOfTensor(insts.begin(), insts.end(), &old)) {
    reader->ReplaceInput(&old, replacement);
  }
}

}  // namespace

void PassRemoveUselessSliceInst::Run(PassManager& pm) {
  const InstList& insts = pm.insts_;
  InstList kept;
  kept.reserve(insts.size());
  for (const auto& inst : insts) {
    if (inst->GetType() != SLICE_FILL || inst->inputs.size() != 1) {
      kept.push_back(inst);
      continue;
    }
    if (inst->outputs.size() != 1) QXDK_INTERNAL_ERROR("invalid output number for slice fill instruction.");
    const auto* slice = dynamic_cast<const SliceFillInst*>(inst.get());
    if (slice == nullptr) QXDK_INTERNAL_ERROR("");
    const std::shared_ptr<Tensor> i = inst->inputs[0];
    const std::shared_ptr<Tensor> o = inst->outputs[0];
    RequireRealDimMapper(*i);
    const bool whole_input = IsWholeWindow(slice->begin_, slice->end_, slice->step_, i->GetRealDim());
    RequireRealDimMapper(*o);
    const bool whole_output =
        IsWholeWindow(slice->output_begin_, slice->output_end_, slice->output_step_, o->GetRealDim());
    // A slice copies bytes: an output of other shifts reads them at its own, and the readers of
    // the one tensor the two would become could not read both.
    if (!whole_input || !whole_output || o->GetRealDim() != i->GetRealDim() || !HaveSameShifts(*i, *o)) {
      kept.push_back(inst);
      continue;
    }
    if (i->IsModelInput() || i->IsModelOutput()) {
      if (o->IsModelOutput()) {
        kept.push_back(inst);
        continue;
      }
      ReadInstead(insts, *o, i);
    } else if (!o->IsModelOutput()) {
      ReadInstead(insts, *o, i);
    } else {
      const InstList definers = CollectDefinersOfTensor(insts.begin(), insts.end(), i.get());
      const InstList readers = CollectUsersOfTensor(insts.begin(), insts.end(), i.get());
      for (const auto& definer : definers) definer->ReplaceOutput(i.get(), o);
      for (const auto& reader : readers) reader->ReplaceInput(i.get(), o);
    }
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(kept);
}

}  // namespace qxdk::pass
