// The SRAM side of a load or store: its tensor and its region, and the SRAM position of a
// tensor coordinate.
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"

namespace qxdk {

Tensor* LoadStoreInst::GetSramTensor() const { return GetType() == LOAD ? GetOutput() : GetInput(); }

Roi LoadStoreInst::GetSramRoi(const MarchConfig&) const { QXDK_NOT_IMPLEMENTED("LoadStoreInst::GetSramRoi"); }

SramPosition GetSramPositionOfCoord(const Tensor&, const MarchConfig&, const T4<uint32_t>&, int32_t*) {
  QXDK_NOT_IMPLEMENTED("GetSramPositionOfCoord");
}

}  // namespace qxdk
