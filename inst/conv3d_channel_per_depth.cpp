// The output channels per output depth of a three-dimensional convolution, by which its lowering
// cuts the output into one plane convolution per depth.
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"

namespace qxdk {

uint32_t Conv3dInst::GetOutputChannelPerDepth() const {
  const Tensor& root = *OutputAt()->GetParentOrSelf();
  const std::vector<uint32_t>& dims = root.attributes->real_dim_vector;
  // A depth of 0 holds no channels to divide among the depths.
  if (dims.size() != 5 || dims[3] == 0) QXDK_INTERNAL_ERROR(name, ": Invalid real dim vector size, should be 5");
  return DivExactly<uint32_t>(root.GetRealDim().c, dims[3]);
}

}  // namespace qxdk
