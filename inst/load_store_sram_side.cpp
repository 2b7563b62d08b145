// The SRAM side of a load or store: its tensor.
#include "common/report.h"
#include "inst/inst.h"
#include "inst/load_store_inst.h"
#include "inst/tensor.h"

namespace qxdk {

Tensor* LoadStoreInst::GetSramTensor() const { return GetType() == LOAD ? GetOutput() : GetInput(); }

}  // namespace qxdk
