// The extents of an input split; their owner has not built them yet.
#include "inst/split_by_input_dims.h"

#include "common/report.h"

namespace qxdk {

T4<uint32_t> SplitByInputDims(const Tensor&, const std::vector<double>&) { QXDK_NOT_IMPLEMENTED("SplitByInputDims"); }

}  // namespace qxdk
