// The pass that records, on every detection post-process, the whole H×W region of each feature
// input as the region the hardware reads.
#include <vector>

#include "common/report.h"
#include "inst/detection_insts.h"
#include "pass/passes.h"

namespace qxdk::pass {

void PassSetDppHwRoisInOriginFeature::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != DETECTION_POST_PROCESS) continue;
    auto* dpp = dynamic_cast<DetectionPostProcessInst*>(inst.get());
    if (dpp == nullptr) QXDK_INTERNAL_ERROR();
    std::vector<Roi> wanted;
    for (const auto& feature : dpp->GetFeatureInputs()) {
      if (feature->attributes->real_dim_mapper.empty()) QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
      const T4<uint32_t>& dims = feature->GetRealDim();
      wanted.emplace_back(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(0, dims.h, dims.w, 0));
    }
    if (wanted == dpp->input_regions) continue;
    dpp->SetRoisInOriginalFeature(std::move(wanted));
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
