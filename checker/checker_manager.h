// The checker managers: each checks a whole layer-IR model for one march family and collects
// every finding as a message instead of stopping at the first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk::checker {

/// Base of every checker manager: the message store and the whole-model check.
class CheckerManager {
 public:
  virtual ~CheckerManager() = default;
  /// Checks the model; 0 when it passes.
  virtual int32_t Check(const std::vector<std::shared_ptr<qxir::Layer>>& layers) = 0;
  /// Prints the march's restriction report.
  virtual void PrintRestrictions() = 0;

  /// Appends a non-empty `message` to the messages of `layer_name` and returns true; an empty
  /// message is ignored and gives false.
  bool AddErrorMessage(const std::string& message, const std::string& layer_name);

  /// Messages per layer name, each list in recording order.
  std::map<std::string, std::vector<std::string>> layer_messages;
  /// Network-level messages in recording order.
  std::vector<std::string> network_messages;
};

/// The second-generation manager (march codes "V31", "V3E", "V3S").
class V31CheckerManager : public CheckerManager {
 public:
  V31CheckerManager(std::vector<std::string> input_sources, std::vector<std::string> input_names,
                    bool check_quanti_param, bool is_v3e);

  int32_t Check(const std::vector<std::shared_ptr<qxir::Layer>>& layers) override;
  void PrintRestrictions() override;

  /// One per model input: "ddr", "pyramid" or "resizer".
  std::vector<std::string> input_sources;
  /// The model input names in the order the user names them; may be empty.
  std::vector<std::string> input_names;
  /// The model inputs found by Check, in input order.
  std::vector<std::shared_ptr<qxir::Tensor>> model_inputs;
  bool is_v3e = false;
  /// Switch of the quantisation-parameter range checks.
  bool check_quanti_param = true;
};

}  // namespace qxdk::checker
