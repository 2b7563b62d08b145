// Small services of the lowering passes.
#include "pass/graph/lowering_services.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qxdk::pass {

bool WindowHasUnitKernelSide(WindowParams step) {
  const int32_t k0 = step.kernel_h;
  const int32_t k1 = step.kernel_w;
  const int32_t s0 = step.stride_h;
  const int32_t s1 = step.stride_w;
  // The two-tap kernels that the pooling unit runs directly.
  if (k0 == 1 && k1 == 2 && s0 == 1 && (s1 == 1 || s1 == 2)) return false;
  if (k0 == 2 && k1 == 1 && s1 == 1 && (s0 == 1 || s0 == 2)) return false;
  return k0 == 1 || k1 == 1;
}

bool AnyWindowHasUnitKernelSide(const std::vector<WindowParams>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const WindowParams& p) { return WindowHasUnitKernelSide(p); });
}

std::string MakePadSuffix(uint32_t top, uint32_t left) {
  std::string suffix;
  if (top != 0) suffix += "_top" + std::to_string(top);
  if (left != 0) suffix += "_left" + std::to_string(left);
  return suffix;
}

}  // namespace qxdk::pass
