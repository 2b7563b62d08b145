// The compute dimension of the split channel-max instruction.
#include "inst/split_channel_max_out_inst.h"

#include "common/report.h"
#include "inst/inst.h"

namespace qxdk {

T4<uint32_t> SplitChannelMaxOutComputeDim(const Inst& inst) {
  if (inst.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& dims = inst.outputs[0]->GetRealDim();
  return T4<uint32_t>(dims.n, dims.h, 1, 1);
}

}  // namespace qxdk
