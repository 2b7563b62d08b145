// PlaceParameters: bump placement of the parameters in first-use order.
#include "compiler/lowering/parameter_placement.h"

#include <climits>
#include <unordered_set>

#include "common/report.h"
#include "compiler/compiler.h"
#include "compiler/lowering/ddr_allocation.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {

// Gathers the root tensors that the instructions touch, in order of first use, then gives each
// parameter the offset that PlaceInRegion returns for the parameter region. Roots not yet listed
// in compiler.ddr_tensors are added on the way, while feature and SRAM buffer tensors are passed
// over.
void PlaceParameters(Compiler& compiler, bool use_compressed_size, const std::vector<std::shared_ptr<Inst>>& order) {
  std::unordered_set<const Tensor*> in_ddr;
  for (const auto& tensor : compiler.ddr_tensors) in_ddr.insert(tensor.get());
  std::vector<Tensor*> parameters;
  std::unordered_set<const Tensor*> seen;
  for (const auto& inst : order) {
    for (uint32_t i = 0; i < inst->GetInputOutputNumber(); ++i) {
      Tensor& root = *inst->GetInputOutput(i)->GetParentOrSelf();
      const int32_t kind = root.GetTensorType();
      if (kind == kTensorFeature || kind == kTensorSramBuffer) continue;
      if (in_ddr.insert(&root).second) compiler.ddr_tensors.push_back(root.shared_from_this());
      // Tested after the insertion above, so an assembler buffer is listed as a DDR tensor but
      // gets no offset here.
      if (kind == kTensorAssemblerBuffer) continue;
      if (seen.insert(&root).second) parameters.push_back(&root);
    }
  }
  for (Tensor* tensor : parameters) {
    TensorAttributes& a = *tensor->attributes;
    if (a.located_region != kParamRegion) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is not in param_region");
    // INT32_MAX marks a tensor without an offset; a second placement would take region space
    // twice.
    if (a.ddr_index != INT32_MAX) QXDK_INTERNAL_ERROR(tensor->GetDescription(), " is already placed");
    a.ddr_index = PlaceInRegion(compiler, use_compressed_size, *tensor, kParamRegion);
  }
}

}  // namespace qxdk
