// Construction and cloning of the data-movement instructions.
#include "inst/movement_insts.h"

#include "common/report.h"
#include "inst/tensor.h"

namespace qxdk {

LoadInst::LoadInst(std::string name, std::shared_ptr<Tensor> tensor)
    : LoadStoreInst(true, std::move(name), std::move(tensor)) {}

QXDK_DEFINE_INST_CLASS_BASICS(LoadInst, LOAD)

int32_t LoadInst::SlicesToSecondCopy(const Tensor& copy) const {
  const Tensor& first = *GetSramTensor();
  if (first.GetParentOrSelf() != copy.GetParentOrSelf() || !(first.root_offset == copy.root_offset) ||
      !(first.GetRealDim() == copy.GetRealDim())) {
    return 0;
  }
  const SramRange& a = first.sram_range;
  const SramRange& b = copy.sram_range;
  if (a.slice_width == 0 || a.slice_width != b.slice_width || a.slice_height != b.slice_height ||
      a.slice_offset != b.slice_offset || a.size != b.size || a.circular != b.circular ||
      b.slice_id <= a.GetLastSlice()) {
    return 0;
  }
  const int32_t slices = int32_t{b.slice_id} - int32_t{a.slice_id};
  return slices % a.slice_width == 0 ? slices : 0;
}

std::shared_ptr<LoadInst> MakeLoadInst(std::string name, std::shared_ptr<Tensor> tensor) {
  return std::make_shared<LoadInst>(std::move(name), std::move(tensor));
}

StoreInst::StoreInst(std::string name, std::shared_ptr<Tensor> tensor)
    : LoadStoreInst(false, std::move(name), std::move(tensor)) {}

QXDK_DEFINE_INST_TYPE(StoreInst, STORE)
QXDK_DEFINE_INST_ACCEPT(StoreInst)

std::shared_ptr<Inst> StoreInst::Clone() const {
  std::shared_ptr<Inst> clone = CloneAs<StoreInst>();
  static_cast<StoreInst&>(*clone).store_index = 0;
  return clone;
}

MoveTensorInst::MoveTensorInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(MoveTensorInst, MOVE_TENSOR)

std::shared_ptr<MoveTensorInst> MakeMoveTensorInst(std::string name, std::shared_ptr<Tensor> in,
                                                   std::shared_ptr<Tensor> out) {
  return std::make_shared<MoveTensorInst>(std::move(name), std::move(in), std::move(out));
}

FetchRoiInst::FetchRoiInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {
  // A fetch copies a region within one root tensor.
  if (GetInput()->GetParentOrSelf() != GetOutput()->GetParentOrSelf()) {
    QXDK_INTERNAL_ERROR("FetchROI input/output must have the same root");
  }
}

QXDK_DEFINE_INST_CLASS_BASICS(FetchRoiInst, FETCH_ROI)

std::shared_ptr<FetchRoiInst> MakeFetchRoiInst(std::string name, std::shared_ptr<Tensor> in,
                                               std::shared_ptr<Tensor> out) {
  return std::make_shared<FetchRoiInst>(std::move(name), std::move(in), std::move(out));
}

ReorderInst::ReorderInst(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out)
    : Inst(std::move(name), {std::move(in)}, {std::move(out)}) {}

QXDK_DEFINE_INST_CLASS_BASICS(ReorderInst, REORDER)

std::shared_ptr<ReorderInst> MakeReorderInst(std::string name, std::shared_ptr<Tensor> in,
                                             std::shared_ptr<Tensor> out) {
  return std::make_shared<ReorderInst>(std::move(name), std::move(in), std::move(out));
}

QXDK_DEFINE_INST_CLASS_BASICS(CpuCopyFillInst, CPU_COPY_FILL)
QXDK_DEFINE_INST_CLASS_BASICS(SetConstantInst, SET_CONSTANT)

}  // namespace qxdk
