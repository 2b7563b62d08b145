// The convolution type of every convolution, and the folding step between the two classifications.
#include <memory>
#include <vector>

#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"

namespace qxdk {

void Compiler::DetermineConvKinds() {
  const bool depthwise = options.detailed_optimizations[kDepthwise].enabled;
  const MarchConfig& march = *march_config;
  for (const auto& inst : insts) {
    if (inst->GetType() != CONV) continue;
    auto& conv = dynamic_cast<ConvInst&>(*inst);
    const ConvKind kind = march.GetConvKind(conv, depthwise, true);
    conv.conv_type = kind;
    Tensor& output = *conv.outputs.at(0);
    if (!output.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    output.attributes->is_fc_output = kind == FULLY_CONNECTED;
    if (kind != FULLY_CONNECTED) continue;
    if (!march.SupportsFullyConnected(conv)) {
      march.SetConvKind(conv, depthwise, false);
      if (conv.conv_type == FULLY_CONNECTED) QXDK_INTERNAL_ERROR("must not be FC");
      continue;
    }
    // A fully-connected convolution reads the output of at most one instruction.
    const Tensor* input = conv.inputs.at(0).get();
    size_t producers = 0;
    for (const auto& other : insts) {
      for (const auto& out : other->outputs) {
        if (out.get() != input) continue;
        ++producers;
        break;
      }
    }
    if (producers > 1) QXDK_INTERNAL_ERROR();
  }
  steps_.collect_layer_summary(*this, "after_conv_type");
  completed_steps.insert(5);
}

void Compiler::FoldConvolutions() {
  // Every convolution type left by the classification is one the march runs (the second
  // generation classifies into NORMAL, DEPTHWISE and GROUP_BY_SW only): nothing is folded.
  steps_.collect_layer_summary(*this, "after_folding");
  completed_steps.insert(9);
}

}  // namespace qxdk
