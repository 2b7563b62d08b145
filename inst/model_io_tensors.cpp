// The model's input and output tensors of an instruction list.
#include "inst/model_io_tensors.h"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "common/report.h"

namespace qxdk {

namespace {

// Orders the tensors by their model index: all set (distinct, below the count) or none set. A
// model input that no result reads leaves the instructions, so the inputs they still hold may skip
// an index: an input index is only bounded below.
void OrderByIndex(std::vector<Tensor*>& tensors, bool outputs, bool none_allowed = false) {
  if (tensors.empty() && none_allowed) return;
  if (tensors.empty()) {
    QXDK_INTERNAL_ERROR("there should be at least one model ", outputs ? "output" : "input", ", but 0");
  }
  auto index_of = [outputs](const Tensor* t) { return outputs ? t->GetOutputIndex() : t->GetInputIndex(); };
  std::unordered_set<int32_t> seen;
  size_t set_count = 0;
  for (const Tensor* t : tensors) {
    const int32_t index = index_of(t);
    if (index == -1) continue;
    ++set_count;
    if (!seen.insert(index).second) QXDK_INTERNAL_ERROR("duplicate inout index?");
    if (index < 0 || (outputs && static_cast<size_t>(index) >= tensors.size())) {
      QXDK_INTERNAL_ERROR("invalid inout index ", index, ", should less than ", tensors.size());
    }
  }
  if (set_count == 0) return;
  if (set_count != tensors.size()) QXDK_INTERNAL_ERROR("inout indices must be all set, or none set");
  std::stable_sort(tensors.begin(), tensors.end(),
                   [&index_of](const Tensor* a, const Tensor* b) { return index_of(a) < index_of(b); });
}

// A view shares its root's attributes, model index included: the model tensor it shows is its
// root, met once however many views of it the instructions read or write.
std::vector<Tensor*> ModelTensors(const std::vector<std::shared_ptr<Inst>>& insts, int32_t region) {
  std::vector<Tensor*> result;
  std::unordered_set<const Tensor*> roots;
  for (Tensor* t : CollectUniqueTensors(insts.begin(), insts.end())) {
    if (t->GetFeatureType() != region) continue;
    Tensor* parent = t->GetParent();
    Tensor* root = parent == nullptr ? t : parent;
    if (roots.insert(root).second) result.push_back(root);
  }
  OrderByIndex(result, region == kFeatureModelOutput);
  return result;
}

// The roots of the instructions' tensors (inputs, then outputs, of each) in `region`, each once.
std::vector<Tensor*> ModelRoots(const std::vector<std::shared_ptr<Inst>>& insts, int32_t region,
                                bool none_allowed = false) {
  std::vector<Tensor*> result;
  for (const auto& inst : insts) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor* tensor = inst->GetInputOutput(i);
      Tensor* parent = tensor->GetParent();
      Tensor* root = parent == nullptr ? tensor : parent;
      if (root->GetFeatureType() != region) continue;
      if (std::find(result.begin(), result.end(), root) == result.end()) result.push_back(root);
    }
  }
  OrderByIndex(result, region == kFeatureModelOutput, none_allowed);
  return result;
}

}  // namespace

std::vector<Tensor*> GetModelOutputTensors(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelTensors(insts, kFeatureModelOutput);
}

std::vector<Tensor*> GetModelInputTensors(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelTensors(insts, kFeatureModelInput);
}

}  // namespace qxdk

namespace qxdk {

std::vector<Tensor*> CollectModelOutputRoots(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelRoots(insts, kFeatureModelOutput);
}

std::vector<Tensor*> CollectModelInputRoots(const std::vector<std::shared_ptr<Inst>>& insts) {
  return ModelRoots(insts, kFeatureModelInput);
}

std::vector<Tensor*> CollectReadModelInputRoots(const std::vector<std::shared_ptr<Inst>>& insts,
                                                size_t model_input_count) {
  return ModelRoots(insts, kFeatureModelInput, model_input_count > 0);
}

}  // namespace qxdk
