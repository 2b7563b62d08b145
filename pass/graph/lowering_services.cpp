// Small services of the lowering passes.
#include "pass/graph/lowering_services.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"

namespace qxdk::pass {

// Kernel (1, 3) gives true and so does (1, 1). Kernel (1, 2) gives false with stride (1, 2), but
// true with stride (2, 1), because there the stride runs along the short side.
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

// (2, 0) gives "_top2" and (0, 0) gives an empty suffix, so an unpadded name stays unchanged.
std::string MakePadSuffix(uint32_t top, uint32_t left) {
  std::string suffix;
  if (top != 0) suffix += "_top" + std::to_string(top);
  if (left != 0) suffix += "_left" + std::to_string(left);
  return suffix;
}

std::shared_ptr<PadInst> MakeConstantPad(std::string name, std::shared_ptr<Tensor> in, std::shared_ptr<Tensor> out,
                                         int32_t value, const std::array<int64_t, 4>& before,
                                         const std::array<int64_t, 4>& after) {
  auto pad = MakePadInst(std::move(name), std::move(in), std::move(out));
  pad->pad_mode_ = 0;
  pad->pad_value_ = value;
  for (size_t i = 0; i < 4; ++i) {
    for (const int64_t side : {before[i], after[i]}) {
      // Checked before the narrowing below, where -1 would turn into 4294967295 and pass for a
      // huge pad.
      QXDK_CHECK(side >= 0 && side <= UINT32_MAX, "invalid pad size ", side);
    }
    // Both lists grow together, one entry per axis in N, H, W, C order.
    pad->pad_before_.push_back(static_cast<uint32_t>(before[i]));
    pad->pad_after_.push_back(static_cast<uint32_t>(after[i]));
  }
  return pad;
}

}  // namespace qxdk::pass
