// A tensor's real dimensions in an order named axis by axis.
#include "frontend/dims_by_axis_list.h"

#include "common/report.h"

namespace qxdk {

// Picks the tensor's real dims in the order of the axis codes. With n, h, w, c of 1, 6, 1, 3, the
// codes {3, 1, 4} give {3, 6, 1}; n and w may go unnamed because they are 1.
std::vector<uint32_t> GetDimsByAxisList(const std::shared_ptr<Tensor>& tensor, const std::vector<int32_t>& axes) {
  if (tensor->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& d = tensor->GetRealDim();
  // The 64-bit product matters: 65536 x 65536 x 1 x 1 would wrap to 0 in 32 bits.
  if (static_cast<uint64_t>(d.n) * d.h * d.w * d.c == 0) QXDK_INTERNAL_ERROR();
  bool used[4] = {false, false, false, false};
  std::vector<uint32_t> dims;
  for (int32_t axis : axes) {
    if (axis == 4) {
      dims.push_back(1);
    } else if (axis >= 0 && axis < 4) {
      dims.push_back(d.dim(static_cast<uint32_t>(axis)));
      used[axis] = true;
    }
  }
  for (uint32_t axis = 0; axis < 4; ++axis) {
    if (!used[axis] && d.dim(axis) != 1) QXDK_INTERNAL_ERROR("this dim not be used to convert, it can only be 1");
  }
  return dims;
}

}  // namespace qxdk
