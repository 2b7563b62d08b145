// The whole-and-part relation of the DDR layers.
#include "backend/ddr_layer_tensor_check.h"

#include <algorithm>

#include "common/report.h"
#include "inst/ddr_inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"

namespace qxdk {

// Pairs the root of the instruction's whole tensor with the root of each part and appends both
// directions to links_, so calls over many instructions build up one undirected relation between
// roots. Instructions that copy their data return before the DDR layer is confirmed and leave
// links_ untouched.
void DdrLayerTensorCheck::CheckDdrLayerTensors(const Inst& inst) {
  if (!inst.GetViewMode()) return;
  const auto* ddr = dynamic_cast<const DdrInst*>(&inst);
  if (ddr == nullptr) QXDK_INTERNAL_ERROR();
  // A YUV join always copies its planes, on every march.
  if (dynamic_cast<const ConcatYuvInst*>(ddr) != nullptr) return;
  if (ddr->TouchesModelIo(march_)) return;
  ddr->ConfirmDdrLayer();
  Tensor* whole = ddr->IsJoining() ? ddr->GetOutput() : ddr->GetInput();
  if (whole == nullptr) QXDK_INTERNAL_ERROR("ddr layer not allocate small tensor, but not set bit tensor");
  Tensor* big = whole->GetParentOrSelf();
  std::vector<Tensor*> seen;
  for (Tensor* part : ddr->GetSmallTensors()) {
    // A part listed twice, as in a join of a, a and b, is linked once. The test compares the parts
    // themselves, so two different parts with one root each add a link.
    if (std::find(seen.begin(), seen.end(), part) != seen.end()) continue;
    seen.push_back(part);
    Tensor* small = part->GetParentOrSelf();
    if (small->attributes->view_root.expired()) QXDK_INTERNAL_ERROR("small tensor ", part->name);
    if (small->attributes->located_region != big->attributes->located_region) {
      QXDK_INTERNAL_ERROR("split/concat features should be already in the same region");
    }
    links_[big].push_back(small);
    links_[small].push_back(big);
  }
}

}  // namespace qxdk
