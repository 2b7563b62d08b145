// The graph rewrites that Compile does itself on the second generation: reordered weights,
// channel-max output buffers and Conv3d sum-in conversion.
#include "common/report.h"
#include "compiler/compiler.h"
#include "inst/inst.h"

namespace qxdk {

void Compiler::ReorderWeights() {
  for (const auto& inst : insts) {
    if (inst->GetType() == CONV || inst->GetType() == CONV3D) QXDK_NOT_IMPLEMENTED("Compiler::ReorderWeights");
  }
  completed_steps.insert(23);
}

void Compiler::AddChannelMaxBuffers() {
  for (const auto& inst : insts) {
    if (inst->GetType() == CHANNEL_MAX) QXDK_NOT_IMPLEMENTED("Compiler::AddChannelMaxBuffers");
  }
}

void Compiler::ConvertConv3dSumins() {
  for (const auto& inst : insts) {
    if (inst->GetType() == CONV3D) QXDK_NOT_IMPLEMENTED("Compiler::ConvertConv3dSumins");
  }
}

}  // namespace qxdk
