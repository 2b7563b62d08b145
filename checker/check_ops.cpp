// The layer-by-layer check of other front ends' layer lists.
#include "checker/check_ops.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>

#include "checker/checker_base.h"
#include "common/report.h"
#include "march/interface/march_code.h"
#include "qxir/layer_archive.h"

namespace qxdk::checker {

namespace {

// The graph tables of a one-layer model: its inputs have no producer, its outputs no consumer.
void SeedTables(QxirCheckerManager& manager, const qxir::Layer& layer) {
  for (const auto& input : layer.input_tensors) {
    if (input != nullptr) manager.tensor_producer[input.get()];
  }
  for (const auto& output : layer.output_tensors) {
    if (output != nullptr) manager.tensor_consumers[output.get()];
  }
}

bool HoldsMessages(const CheckerManager& manager) {
  return !manager.network_messages.empty() || !manager.layer_messages.empty();
}

// With `verbose` the march-independent report decides first, then the march's own; without it
// nothing is written and any message fails the layer.
int32_t Verdict(const QxirCheckerManager& qxir_manager, const CheckerManager& manager, bool verbose) {
  if (!verbose) return HoldsMessages(qxir_manager) || HoldsMessages(manager) ? 1 : 0;
  if (qxir_manager.ReportErrors() != 0) return 1;
  return manager.ReportErrors() != 0 ? 1 : 0;
}

int32_t NotSupported(const qxir::Layer& layer, bool verbose) {
  if (verbose) std::cerr << "WARNING: " << layer.name << " not supported by TNX\n";
  return 1;
}

bool IsConvolution(const qxir::Layer& layer) {
  const qxir::Layer::layer_type_t type = layer.GetLayerType();
  return type == qxir::Layer::Convolution || type == qxir::Layer::SConvolution;
}

}  // namespace

int32_t CheckLayerQ7(const std::shared_ptr<qxir::Layer>& layer, bool variant, bool verbose) {
  const std::shared_ptr<Q7CheckerSet> checkers = MakeQ7CheckerSet();
  const std::shared_ptr<Q7Q7ACheckerManager> manager = MakeQ7Q7ACheckerManager({}, variant);
  const std::shared_ptr<QxirCheckerSet> qxir_checkers = CreateQxirCheckers();
  SeedTables(manager->qxir_manager, *layer);
  const auto checker = checkers->find(layer->GetLayerType());
  if (checker == checkers->end()) return NotSupported(*layer, verbose);
  manager->CheckConvLayers({layer});
  qxir_checkers->at(layer->GetLayerType())->Check(*layer, manager->qxir_manager);
  // A layer the march-independent checker refused is not handed to the first generation's,
  // whose checks rely on what that one verifies.
  if (!HoldsMessages(manager->qxir_manager)) checker->second->Check(*layer, *manager);
  return Verdict(manager->qxir_manager, *manager, verbose);
}

int32_t CheckLayerV31(const std::shared_ptr<qxir::Layer>& layer, bool verbose, bool variant) {
  const std::shared_ptr<V31CheckerSet> checkers = CreateV31Checkers();
  const std::shared_ptr<V31CheckerManager> manager = MakeV31CheckerManager({}, {}, false, variant);
  SeedTables(manager->qxir_manager, *layer);
  const auto checker = checkers->find(layer->GetLayerType());
  if (checker == checkers->end()) return NotSupported(*layer, verbose);
  bool flagged = true;
  if (IsConvolution(*layer)) {
    const size_t inputs = layer->input_tensors.size();
    const size_t outputs = layer->output_tensors.size();
    const size_t rank =
        outputs != 0 && layer->output_tensors[0] != nullptr ? layer->output_tensors[0]->shape.size() : 0;
    if (inputs == 4 && outputs == 1) {
      if (rank != 4) {
        manager->AddErrorMessage(
            FormatToString(layer->name, "layer only support 4-dimensional output, but the shape of output is ", rank),
            layer->name);
        flagged = false;
      }
    } else {
      manager->AddErrorMessage(
          FormatToString(layer->name, "layer must have exactly one output tensor. But This layer ", "has ", outputs,
                         " output tensors and the shape of output tensor must be 4 dimensions but this layer has ",
                         rank, " dimensions."),
          layer->name);
    }
  }
  if (flagged) manager->fc_flags[layer.get()] = IsFullyConnectedConvolution(*layer);
  checker->second->Check(*layer, *manager);
  return Verdict(manager->qxir_manager, *manager, verbose);
}

}  // namespace qxdk::checker

int32_t CheckOps(const char* bytes, uint64_t size, int32_t march, bool verbose) {
  using namespace qxdk;
  std::istringstream stream(std::string(bytes, size), std::ios::binary);
  std::vector<std::shared_ptr<qxir::Layer>> layers;
  qxir::ReadLayerListArchive(stream, layers);
  int32_t result = 0;
  for (const auto& layer : layers) {
    try {
      int32_t verdict = 1;  // an entry that decodes to no layer cannot pass
      const auto code = static_cast<uint32_t>(march);
      if (code == kMarchQ7 || code == kMarchQ7A) {
        if (layer != nullptr) verdict = checker::CheckLayerQ7(layer, code == kMarchQ7A, verbose);
      } else if (code == kMarchV31 || code == kMarchV3S || code == kMarchV3E) {
        if (layer != nullptr) verdict = checker::CheckLayerV31(layer, verbose, code == kMarchV3E);
      } else {
        std::cerr << "Unsupported march " << march << "\n";
      }
      result = std::max(result, verdict);
    } catch (const UserError& error) {
      // Inside the library a user error throws (a program would have ended with it): the layer fails.
      if (verbose) std::cerr << error.text() << "\n";
      result = 1;
    }
  }
  return result;
}
