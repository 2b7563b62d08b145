// The second-generation whole-model check: model inputs and their sources, quantisation
// parameters and the per-kind checkers.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "checker/checker_base.h"
#include "checker/checker_helpers.h"
#include "common/report.h"

namespace qxdk::checker {

namespace {

// The tensors read by some layer that have no constant contents and that no layer writes, each
// once, in order of first use.
std::vector<std::shared_ptr<qxir::Tensor>> FindModelInputs(const LayerList& layers) {
  std::vector<std::shared_ptr<qxir::Tensor>> candidates;
  std::unordered_set<const qxir::Tensor*> produced;
  for (const auto& layer : layers) {
    if (layer == nullptr) continue;
    for (const auto& input : layer->input_tensors) {
      if (input != nullptr && input->data.empty()) candidates.push_back(input);
    }
    for (const auto& output : layer->output_tensors) {
      if (output != nullptr) produced.insert(output.get());
    }
  }
  std::vector<std::shared_ptr<qxir::Tensor>> inputs;
  std::unordered_set<const qxir::Tensor*> taken;
  for (const auto& candidate : candidates) {
    if (produced.count(candidate.get()) == 0 && taken.insert(candidate.get()).second) inputs.push_back(candidate);
  }
  return inputs;
}

// Sorts the model inputs by the position of their names in `input_names` (a name given twice
// keeps its last position; a name not given counts as position 0). Ties keep the order of first
// use.
void OrderByInputNames(std::vector<std::shared_ptr<qxir::Tensor>>& inputs, const std::vector<std::string>& names) {
  if (names.empty()) return;
  std::map<std::string, uint32_t> position;
  for (size_t i = 0; i < names.size(); ++i) position[names[i]] = static_cast<uint32_t>(i);
  const auto position_of = [&](const std::shared_ptr<qxir::Tensor>& tensor) {
    const auto it = position.find(tensor->name);
    return it == position.end() ? 0u : it->second;
  };
  std::stable_sort(inputs.begin(), inputs.end(),
                   [&](const auto& a, const auto& b) { return position_of(a) < position_of(b); });
}

// Zero, subnormal values, infinities and NaN.
bool IsAbnormalScale(float scale) {
  const float magnitude = std::fabs(scale);
  return !(magnitude >= 1.17549435e-38f && magnitude <= 3.40282347e+38f);
}

void CheckQuantiParams(const qxir::Layer& layer, CheckerManager& manager) {
  const auto check = [&](const std::shared_ptr<qxir::Tensor>& tensor, const char* role) {
    if (tensor == nullptr) return;
    if (std::any_of(tensor->scale.begin(), tensor->scale.end(), IsAbnormalScale)) {
      manager.AddErrorMessage(std::string(role) + " \"" + tensor->name + "\" has abnormal quanti param", layer.name);
    }
  };
  for (const auto& input : layer.input_tensors) check(input, "input");
  for (const auto& output : layer.output_tensors) check(output, "output");
}

}  // namespace

int32_t V31CheckerManager::Check(const LayerList& layers) {
  // A null layer ends the run as it does in the march-independent check.
  for (const auto& layer : layers) {
    if (layer == nullptr) ReportErrorAndExit("A layer pointer to null should not happen.");
  }
  std::vector<std::shared_ptr<qxir::Tensor>> inputs = FindModelInputs(layers);
  OrderByInputNames(inputs, input_names);
  model_inputs = std::move(inputs);
  if (model_inputs.size() != input_sources.size()) {
    ReportErrorAndExit("Number of input sources provided cannot match number of inputs in the model");
  }
  CheckModelInputShapes(*this);
  if (check_quanti_param) {
    for (const auto& layer : layers) CheckQuantiParams(*layer, *this);
  }
  const std::shared_ptr<V31CheckerSet> checkers = CreateV31Checkers();
  for (const auto& layer : layers) {
    const auto checker = checkers->find(layer->GetLayerType());
    if (checker != checkers->end()) checker->second->Check(*layer, *this);
  }
  if (qxir_manager.ReportErrors() != 0) return 1;
  return ReportErrors() != 0 ? 1 : 0;
}

}  // namespace qxdk::checker
