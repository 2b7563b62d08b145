// The model's input and output tensors in index order, with the checks on their indices.
#include "inst/model_io_tensors.h"

#include <algorithm>
#include <set>

#include "common/report.h"

namespace qxdk {

namespace {

// Orders `tensors` by their input (or output) index; indices are all set or none is.
void OrderByIndex(std::vector<Tensor*>& tensors, bool outputs) {
  auto index_of = [outputs](const Tensor* t) { return outputs ? t->GetOutputIndex() : t->GetInputIndex(); };
  std::set<int32_t> seen;
  bool any_set = false;
  for (const Tensor* t : tensors) {
    const int32_t index = index_of(t);
    if (index == -1) continue;
    any_set = true;
    if (!seen.insert(index).second) QXDK_INTERNAL_ERROR("duplicate inout index?");
    if (index < 0 || static_cast<size_t>(index) >= tensors.size()) {
      QXDK_INTERNAL_ERROR("invalid inout index ", index, ", should less than ", tensors.size());
    }
  }
  if (any_set) {
    for (const Tensor* t : tensors) {
      if (index_of(t) == -1) QXDK_INTERNAL_ERROR("inout indices must be all set, or none set");
    }
    std::stable_sort(tensors.begin(), tensors.end(),
                     [&](const Tensor* a, const Tensor* b) { return index_of(a) < index_of(b); });
  }
  if (tensors.empty())
    QXDK_INTERNAL_ERROR("there should be at least one model ", outputs ? "output" : "input", ", but 0");
}

std::vector<Tensor*> ModelTensors(const std::vector<std::shared_ptr<Inst>>& insts, bool outputs) {
  std::vector<Tensor*> result;
  for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
    if (outputs ? t->IsModelOutput() : t->IsModelInput()) result.push_back(t);
  }
  OrderByIndex(result, outputs);
  return result;
}

std::vector<Tensor*> ModelRoots(const std::vector<std::shared_ptr<Inst>>& insts, bool outputs) {
  std::vector<Tensor*> result;
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor* tensor = inst->GetInputOutput(i);
      Tensor* parent = tensor->GetParent();
      Tensor* root = parent == nullptr ? tensor : parent;
      if (!(outputs ? root->IsModelOutput() : root->IsModelInput())) continue;
      if (std::find(result.begin(), result.end(), root) == result.end()) result.push_back(root);
    }
  }
  OrderByIndex(result, outputs);
  return result;
}

}  // namespace

std::vector<Tensor*> GetModelOutputTensors(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelTensors(insts, true);
}

std::vector<Tensor*> GetModelInputTensors(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelTensors(insts, false);
}

std::vector<Tensor*> CollectModelOutputRoots(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelRoots(insts, true);
}

std::vector<Tensor*> CollectModelInputRoots(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelRoots(insts, false);
}

}  // namespace qxdk
