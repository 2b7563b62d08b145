// PassManager::DetermineConvKinds: the refresh of the stored convolution kinds.
#include <memory>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "march/interface/compiler_options.h"
#include "pass/pass_manager.h"

namespace qxdk::pass {

// Asks the march again for the kind of each CONV instruction, stores it, marks the output as fully
// connected or not, and returns whether a stored kind ended up different.
bool PassManager::DetermineConvKinds() {
  const MarchConfig& march = *march_config_;
  const bool depthwise =
      compiler_options_ != nullptr && compiler_options_->detailed_optimizations.at(kDepthwise).enabled != 0;
  bool changed = false;
  for (const auto& inst : insts_) {
    if (inst->GetType() != CONV) continue;
    auto* conv = dynamic_cast<ConvInst*>(inst.get());
    if (conv == nullptr) continue;
    const int32_t before = conv->conv_type;
    const ConvKind kind = march.GetConvKind(*conv, depthwise, true);
    conv->conv_type = kind;
    Tensor& output = *conv->outputs.at(0);
    if (!output.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    output.attributes->is_fc_output = kind == ConvKind::FULLY_CONNECTED;
    if (kind == ConvKind::FULLY_CONNECTED) {
      if (!march.SupportsFullyConnected(*conv)) {
        // Here the last argument is false where the query above passed true, and an answer that is
        // still fully connected counts as an internal error.
        march.SetConvKind(*conv, depthwise, false);
        if (conv->conv_type == ConvKind::FULLY_CONNECTED) QXDK_INTERNAL_ERROR("must not be FC");
      } else {
        const Tensor* feature = conv->inputs.at(0).get();
        // Producers are matched by tensor pointer over all instructions: none is accepted, more
        // than one is an error.
        int producers = 0;
        for (const auto& other : insts_) {
          for (const auto& out : other->outputs) producers += out.get() == feature ? 1 : 0;
        }
        if (producers > 1) QXDK_INTERNAL_ERROR();
      }
    }
    // Compared after the fallback, so falling back to the earlier kind is no change.
    changed |= conv->conv_type != before;
  }
  return changed;
}

}  // namespace qxdk::pass
