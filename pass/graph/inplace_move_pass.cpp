// Moves that protect an in-place input still read by later instructions.
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/movement_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

bool ReadsTensor(const Inst& inst, const Tensor* tensor) {
  for (const auto& in : inst.inputs) {
    if (in.get() == tensor) return true;
  }
  return false;
}

// The first tensor of the list, scanning the Insts from the front with inputs before outputs,
// that is `wanted`; null when no Inst holds it.
std::shared_ptr<Tensor> FindInList(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* wanted) {
  for (const auto& inst : insts) {
    for (const auto& in : inst->inputs) {
      if (in.get() == wanted) return in;
    }
    for (const auto& out : inst->outputs) {
      if (out.get() == wanted) return out;
    }
  }
  return nullptr;
}

// Gives `copy` the DDR links of `original`: the target `original` shares, and the tensors that
// share `original`'s DDR. A tensor shares one target only, so each sharer is unlinked from
// `original` before it is linked to the copy.
void MoveDdrLinks(const std::vector<std::shared_ptr<Inst>>& insts, Tensor& original, Tensor& copy) {
  std::vector<std::shared_ptr<Tensor>> sharers;
  for (const auto& sharer : original.attributes->ddr_sharers) {
    std::shared_ptr<Tensor> found = FindInList(insts, sharer.get());
    if (found == nullptr) QXDK_INTERNAL_ERROR();
    sharers.push_back(std::move(found));
  }
  if (const std::shared_ptr<Tensor> target = original.attributes->ddr_share_target.lock()) {
    if (const std::shared_ptr<Tensor> found = FindInList(insts, target.get())) copy.ShareDdrWith(*found);
  }
  original.attributes->ddr_sharers.clear();
  for (const auto& sharer : sharers) {
    sharer->attributes->ddr_share_target.reset();
    sharer->ShareDdrWith(copy);
  }
}

}  // namespace

void PassAddMoveForInplaceTensor::Run(PassManager& pm) {
  const MarchConfig& march = *pm.march_config_;
  std::vector<std::shared_ptr<Inst>>& insts = pm.insts_;
  for (size_t i = 0; i < insts.size(); ++i) {
    Inst& inst = *insts[i];
    const int32_t index = inst.GetMustInPlaceInputIndex(march);
    if (index == -1) continue;
    const std::shared_ptr<Tensor> in_place = inst.inputs.at(static_cast<size_t>(index));
    std::vector<Inst*> readers;
    for (size_t j = i + 1; j < insts.size(); ++j) {
      if (ReadsTensor(*insts[j], in_place.get())) readers.push_back(insts[j].get());
    }
    if (readers.empty()) continue;
    // Checked before anything changes, so that a failure leaves the graph as it was.
    if (in_place->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();

    std::shared_ptr<Tensor> copy = in_place->Clone();
    copy->DetachFromParent();
    MoveDdrLinks(insts, *in_place, *copy);
    copy->name = in_place->name + "_copy";
    copy->ResetFeatureType();
    copy->ResetReducedAlignment();
    for (Inst* reader : readers) reader->ReplaceInput(in_place.get(), copy);

    std::shared_ptr<MoveTensorInst> move = MakeMoveTensorInst("copy_" + in_place->name, in_place, copy);
    move->SetOriginalInst(inst.original_inst != nullptr ? inst.original_inst.get() : &inst);
    move->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), in_place->GetRealDim()), Inst::UnsetRoi());
    insts.insert(insts.begin() + static_cast<std::ptrdiff_t>(i), std::move(move));
    ++i;  // back on X; the walk resumes after it
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
