// The march-independent checker manager and the first generation's, as far as the checks that
// read their graph indexes need them.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "checker/checker_manager.h"

namespace qxdk::checker {

/// The march-independent checks; each march manager holds one for the graph indexes.
class QxirCheckerManager : public CheckerManager {
 public:
  int32_t Check(const std::vector<std::shared_ptr<qxir::Layer>>& layers) override;
  void PrintRestrictions() override;

  /// Per tensor (by identity): the layers that take it as an input. Lookups only.
  std::unordered_map<const qxir::Tensor*, std::vector<std::shared_ptr<qxir::Layer>>> tensor_consumers;
  /// Per tensor (by identity): the layer that produces it; an empty pointer for a model input.
  std::unordered_map<const qxir::Tensor*, std::shared_ptr<qxir::Layer>> tensor_producer;
};

/// The first-generation manager (march codes "Q7 " and "Q7A").
class Q7Q7ACheckerManager : public CheckerManager {
 public:
  Q7Q7ACheckerManager(std::vector<std::string> input_sources, bool variant);

  int32_t Check(const std::vector<std::shared_ptr<qxir::Layer>>& layers) override;
  void PrintRestrictions() override;

  std::vector<std::string> input_sources;
  QxirCheckerManager qxir_manager;
  /// True for march "Q7A", false for "Q7 ".
  bool variant = false;
};

/// True when `layer` has `expected_inputs` input entries and `expected_outputs` outputs;
/// otherwise records the count message under the layer's name and returns false.
bool CheckInputOutputNumber(const qxir::Layer& layer, CheckerManager& manager, uint32_t expected_inputs,
                            uint32_t expected_outputs);

}  // namespace qxdk::checker
