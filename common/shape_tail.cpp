// Right-aligning a front-end shape onto T4.
#include "common/shape_tail.h"

namespace qxdk {

T4<int32_t> FillT4FromShapeTail(const std::vector<int32_t>& shape, T4<int32_t>& defaults) {
  int32_t* const directions[4] = {&defaults.c, &defaults.w, &defaults.h, &defaults.n};
  const size_t taken = shape.size() < 4 ? shape.size() : 4;
  // Index i counts from the shape's end, matching the order c, w, h, n: {7, 5} sets c = 5 and w =
  // 7.
  for (size_t i = 0; i < taken; ++i) *directions[i] = shape[shape.size() - 1 - i];
  return defaults;
}

}  // namespace qxdk
