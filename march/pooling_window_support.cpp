// Whether a march's pooling unit runs a pooling window unchanged, from its pooling tables.
#include <cstdint>

#include "inst/stencil2d_inst.h"
#include "march/march_config_common.h"

namespace qxdk {
namespace {

// The kernel and padding tests shared by both checks. The padding tables are indexed by the kernel
// side, so a kernel missing from the kernel sets never reaches them; a padding table shorter than
// a listed kernel is a broken table and throws std::out_of_range.
bool KernelAndPaddingFit(const PoolingConfig& config, const WindowParams& w) {
  const auto kh = static_cast<uint32_t>(w.kernel_h);
  const auto kw = static_cast<uint32_t>(w.kernel_w);
  if (config.kernel_heights.count(kh) == 0 || config.kernel_widths.count(kw) == 0) return false;
  if (kh != kw && !config.allow_unequal_kernel) return false;
  if (config.padding_by_kernel_height.at(kh).count(static_cast<uint32_t>(w.pad_top)) == 0) return false;
  return config.padding_by_kernel_width.at(kw).count(static_cast<uint32_t>(w.pad_left)) != 0;
}

bool StrideFits(const PoolingConfig& config, const WindowParams& w) {
  if (config.stride_heights.count(w.stride_h) == 0 || config.stride_widths.count(w.stride_w) == 0) return false;
  return w.stride_h == w.stride_w || config.allow_unequal_stride;
}

bool Is(const WindowParams& w, int32_t kh, int32_t kw, int32_t sh, int32_t sw) {
  return w.kernel_h == kh && w.kernel_w == kw && w.stride_h == sh && w.stride_w == sw;
}

}  // namespace

bool MarchConfigCommon::IsSupportedPoolingWindow(const WindowParams& window) const {
  return KernelAndPaddingFit(pooling_config, window) && StrideFits(pooling_config, window);
}

bool MarchConfigCommon::IsSupportedPoolingWindowExt(const WindowParams& window) const {
  if (Is(window, 1, 2, 1, 2) || Is(window, 2, 1, 2, 1)) return true;
  if (!KernelAndPaddingFit(pooling_config, window)) return false;
  const bool known_march =
      march == kMarchQ7 || march == kMarchQ7A || march == kMarchV3S || march == kMarchV31 || march == kMarchV3E;
  if (known_march && (Is(window, 2, 2, 1, 2) || Is(window, 2, 2, 2, 1))) return true;
  return StrideFits(pooling_config, window);
}

}  // namespace qxdk
