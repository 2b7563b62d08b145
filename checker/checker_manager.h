// The checker managers: each checks a whole layer-IR model for one march family and collects
// every finding as a message instead of stopping at the first.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "qxir/layer.h"
#include "qxir/tensor.h"

namespace qxdk::checker {

/// A model in layer IR: its layers in the order the model stores them.
using LayerList = std::vector<std::shared_ptr<qxir::Layer>>;

/// Base of every checker manager: the message store, the report and the whole-model check.
class CheckerManager {
 public:
  virtual ~CheckerManager() = default;
  /// Checks the model; 0 when it passes.
  virtual int32_t Check(const LayerList& layers) = 0;
  /// Prints the march family's restriction report on standard output.
  virtual void PrintRestrictions() = 0;

  /// Appends a non-empty `message` to the messages of `layer_name` and returns true; an empty
  /// message is ignored and gives false.
  bool AddErrorMessage(const std::string& message, const std::string& layer_name);
  /// Withdraws the message recorded last for `layer_name`, dropping the entry once it is empty.
  /// Only a message just recorded is withdrawn; a name without messages is an internal error.
  void RemoveLastErrorMessage(const std::string& layer_name);
  /// Writes every collected message to standard error in one piece ("Network Architecture
  /// Error:" first, then one "Layer <name>" block per layer in byte order of the names) and
  /// returns -1; writes nothing and returns 0 when nothing was collected.
  int32_t ReportErrors() const;

  /// Messages per layer name, each list in recording order.
  std::map<std::string, std::vector<std::string>> layer_messages;
  /// Network-level messages in recording order.
  std::vector<std::string> network_messages;
};

/// The march-independent checks: graph tables, duplicate names, circles and the per-kind
/// `QxirChecker` set. Each march manager holds one.
class QxirCheckerManager : public CheckerManager {
 public:
  /// The checks of every march family; -1 when anything was found (and printed), else 0. A
  /// null layer is the user error "A layer pointer to null should not happen." (status 2).
  int32_t Check(const LayerList& layers) override;
  void PrintRestrictions() override;

  /// Per tensor (by identity): the layer that produces it; an empty pointer for a model input.
  std::unordered_map<const qxir::Tensor*, std::shared_ptr<qxir::Layer>> tensor_producer;
  /// Per tensor (by identity): the layers that take it as an input, in layer-list order.
  std::unordered_map<const qxir::Tensor*, std::vector<std::shared_ptr<qxir::Layer>>> tensor_consumers;
  /// Per layer (by identity): the layers that read one of its outputs, one entry per connecting
  /// tensor (duplicates kept), in layer-list order.
  std::unordered_map<const qxir::Layer*, std::vector<std::shared_ptr<qxir::Layer>>> layer_successors;
};

/// The FC flags of a march manager's layers, by layer identity.
using FcFlags = std::unordered_map<const qxir::Layer*, bool>;

/// The second-generation manager (march codes "V31", "V3E", "V3S").
class V31CheckerManager : public CheckerManager {
 public:
  V31CheckerManager(std::vector<std::string> input_sources, std::vector<std::string> input_names,
                    bool check_quanti_param, bool is_v3e);

  /// 0 when the model passes, 1 when something was found (and printed). An input-source count
  /// unlike the model's input count is a user error (status 2).
  int32_t Check(const LayerList& layers) override;
  void PrintRestrictions() override;

  /// One per model input: "ddr", "pyramid" or "resizer".
  std::vector<std::string> input_sources;
  /// The model input names in the order the user names them; may be empty.
  std::vector<std::string> input_names;
  /// The model inputs found by Check, in input order.
  std::vector<std::shared_ptr<qxir::Tensor>> model_inputs;
  /// FC flags; the front-end check library fills them for its one layer.
  FcFlags fc_flags;
  /// Supplies the first part of the restriction report; its messages (a seeded manager's) are
  /// reported before this manager's own.
  QxirCheckerManager qxir_manager;
  /// True for march "V3E": selects that march's limits.
  bool is_v3e = false;
  /// Switch of the quantisation-parameter checks.
  bool check_quanti_param = true;
};

/// The first-generation manager (march codes "Q7 " and "Q7A").
class Q7Q7ACheckerManager : public CheckerManager {
 public:
  Q7Q7ACheckerManager(std::vector<std::string> input_sources, bool variant);

  /// -1 when the march-independent stage fails (nothing more runs), 1 when the first
  /// generation's own checks found something, else 0.
  int32_t Check(const LayerList& layers) override;
  void PrintRestrictions() override;

  /// Records the count and rank messages of the convolution layers and sets every layer's FC
  /// flag.
  void CheckConvLayers(const LayerList& layers);
  /// Checks the model inputs against their sources and the 8-bit inputs of the TNX layers.
  void CheckModelInputs(const LayerList& layers);

  /// One per model input: "ddr", "resizer" or "pyramid".
  std::vector<std::string> input_sources;
  /// The model inputs in order of first use, collected by Check.
  std::vector<std::shared_ptr<qxir::Tensor>> model_inputs;
  /// The FC flag of every layer, filled by Check.
  FcFlags fc_flags;
  QxirCheckerManager qxir_manager;
  /// True for march "Q7A", false for "Q7 ".
  bool variant = false;
};

/// The second-generation manager as one shared object; `is_v3e` is true for march "V3E".
std::shared_ptr<V31CheckerManager> MakeV31CheckerManager(std::vector<std::string> input_sources,
                                                         std::vector<std::string> input_names, bool check_quanti_param,
                                                         bool is_v3e);
/// The first-generation manager as one shared object; `variant` is true for march "Q7A".
std::shared_ptr<Q7Q7ACheckerManager> MakeQ7Q7ACheckerManager(std::vector<std::string> input_sources, bool variant);

/// The FC flag of one layer: a Convolution or SConvolution with zero padding, an output of 1 x 1
/// (H, W) and no sum-in. False for every other layer, and for a convolution without four input
/// entries or with an output of fewer than three dimensions.
bool IsFullyConnectedConvolution(const qxir::Layer& layer);

}  // namespace qxdk::checker
