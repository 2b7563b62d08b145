// The tensor check of a code-generation segment.
#include "backend/codegen_state.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

bool Contains(const std::vector<Tensor*>& list, const Tensor* tensor) {
  return std::find(list.begin(), list.end(), tensor) != list.end();
}

}  // namespace

void CodegenState::CheckSegmentTensors() {
  // The sets answer membership only; every list that is reported or kept follows the Insts.
  std::unordered_set<const Tensor*> loaded;
  std::unordered_set<const Tensor*> defined;
  std::unordered_set<const Tensor*> used;
  std::vector<Tensor*> must_use;
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    if (type == STORE) continue;
    for (const auto& output : inst->outputs) {
      Tensor* root = output->GetParentOrSelf();
      if (type == LOAD) {
        loaded.insert(root);
        continue;
      }
      defined.insert(root);
      const int32_t region = root->GetFeatureType();
      if (region == kFeatureModelOutput || region == kFeatureIntermediate) {
        if (!Contains(outputs, root)) outputs.push_back(root);
      } else if (region != kFeatureNormal || root->GetTensorType() != kTensorFeature) {
        if (!Contains(must_use, root)) must_use.push_back(root);
      }
    }
  }

  inputs.clear();
  for (const auto& inst : insts) {
    const int32_t type = inst->GetType();
    if (type == LOAD || type == STORE) continue;
    for (const auto& input : inst->inputs) {
      const T4<uint32_t>& dims = input->GetRealDim();
      // A zero extent makes an empty tensor, which fits whatever the other extents are.
      const bool empty = dims.dim(0) == 0 || dims.dim(1) == 0 || dims.dim(2) == 0 || dims.dim(3) == 0;
      uint64_t count = empty ? 0 : 1;
      for (uint32_t i = 0; i < 4 && !empty; ++i) {
        count *= dims.dim(i);
        if (count > std::numeric_limits<uint32_t>::max()) {
          QXDK_INTERNAL_ERROR(dims.dim(0), "x", dims.dim(1), "x", dims.dim(2), "x", dims.dim(3),
                              " causes overflow for data range ", "0", "~", "4294967295");
        }
      }
      if (count == 0) continue;
      Tensor* parent = input->GetParent();  // reports a parent that has a parent itself
      Tensor* root = parent != nullptr ? parent : input.get();
      used.insert(root);
      if (root->GetTensorType() != kTensorFeature) {
        if (IsCpuSegment()) inputs.push_back(root);
        continue;
      }
      if (defined.count(root)) continue;
      const int32_t region = root->GetFeatureType();
      const bool from_outside = (loaded.count(root) && index != 0) || region == kFeatureModelInput ||
                                region == kFeatureModelOutput || region == kFeatureIntermediate;
      if (!from_outside) QXDK_INTERNAL_ERROR("tensor ", root->name, " must be model input/output or intermediate");
      if (IsCpuSegment() || !Contains(inputs, root)) inputs.push_back(root);
    }
  }

  for (const Tensor* tensor : must_use) {
    if (!used.count(tensor)) QXDK_INTERNAL_ERROR("tensor ", tensor->name, " must be used in this segment");
  }
}

}  // namespace qxdk
