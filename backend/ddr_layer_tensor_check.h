// The relation between the whole tensor of every DDR layer (a concat, split, reshape or view change
// done in DDR) and its part tensors, collected over the Insts of the segments.
#pragma once

#include <map>
#include <vector>

#include "march/interface/march_types.h"

namespace qxdk {

class Inst;
class MarchConfig;
class Tensor;

class DdrLayerTensorCheck {
 public:
  /// Root tensor to the roots linked to it, in order of linking; keyed in creation order.
  using Links = std::map<Tensor*, std::vector<Tensor*>, TensorIdLess>;

  explicit DdrLayerTensorCheck(const MarchConfig& march) : march_(march) {}

  /// Links the root of `inst`'s whole tensor and the root of each of its distinct part tensors both
  /// ways. An Inst that is not a DDR layer, or that copies in DDR because it touches a model input
  /// or output, is left out. Inconsistent DDR layers are internal errors.
  void CheckDdrLayerTensors(const Inst& inst);

  const Links& links() const { return links_; }

 private:
  const MarchConfig& march_;
  Links links_;
};

}  // namespace qxdk
