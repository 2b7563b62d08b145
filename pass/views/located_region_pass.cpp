// The located DDR region of every tensor: the parts of a DDR join or split that only reinterprets
// its data live in the region of the whole.
#include <algorithm>
#include <map>

#include "common/report.h"
#include "inst/ddr_inst.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

constexpr int32_t kRegionInput = 1;
constexpr int32_t kRegionOutput = 2;
constexpr int32_t kRegionIntermediate = 3;
constexpr int32_t kRegionHeap = 4;
constexpr int32_t kRegionParam = 6;

// The tests run from specific to general: a normal tensor is on the heap only if it is a feature,
// and whatever matches no test counts as a parameter.
int32_t RegionFromAttributes(const TensorAttributes& a) {
  if (a.region == kFeatureModelInput) return kRegionInput;
  if (a.region == kFeatureModelOutput) return kRegionOutput;
  if (a.region == kFeatureIntermediate) return kRegionIntermediate;
  if (a.region == kFeatureNormal && a.tensor_type == kTensorFeature) return kRegionHeap;
  return kRegionParam;
}

TensorAttributes& RootAttributes(Tensor& tensor) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  return *tensor.attributes;
}

}  // namespace

// First recomputes every tensor's region from its attributes, then lets wholes override their
// parts. The first loop must finish before the second starts, or a part's inherited region could
// be overwritten again.
void PassDetermineLocatedRegion::Run(PassManager& pm) {
  const std::vector<Tensor*> tensors = CollectUniqueTensors(pm.insts_.begin(), pm.insts_.end());
  std::map<const Tensor*, int32_t, TensorIdLess> before;
  for (Tensor* t : tensors) {
    TensorAttributes& a = RootAttributes(*t);
    before[t] = a.located_region;
    a.located_region = RegionFromAttributes(a);
  }
  for (const auto& inst : pm.insts_) {
    if (!inst->GetViewMode()) continue;
    auto* ddr = dynamic_cast<DdrInst*>(inst.get());
    if (ddr == nullptr) QXDK_INTERNAL_ERROR();
    if (ddr->TouchesModelIo(*pm.march_)) continue;
    if (!ddr->IsJoining() && ddr->GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    // A join's whole is its output; a split's is its single input, which the check above ensures.
    const Tensor& whole = ddr->IsJoining() ? *ddr->OutputAt() : *ddr->inputs[0];
    // Read in list order, so a whole that was itself a part of an earlier instruction passes on
    // the region it received there.
    const int32_t region = whole.attributes->located_region;
    for (Tensor* part : ddr->GetSmallTensors()) {
      if (!part->IsRoot() || before.count(part) == 0) QXDK_INTERNAL_ERROR();
      part->attributes->located_region = region;
    }
  }
  for (Tensor* t : tensors) {
    // Compares final values with those from before the run, so a tensor that is reset and then
    // gets its old region back is not counted as a change.
    if (t->attributes->located_region != before[t]) ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
