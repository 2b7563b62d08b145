// The checks that both generations' post-process records share.
#include "march/interface/conv_post_process.h"

#include "common/report.h"

namespace qxdk::conv_kernel {

void PostProcess::CheckBiasAndSuminExtent(const T4<uint32_t>& fout_dim) const {
  QXDK_ASSERT(bias_data.size() >= fout_dim.c);
  if (sumin_data.empty()) return;
  QXDK_ASSERT(sumin_data.size() == sumin_aligned_dim.reduceMultiply());
  QXDK_ASSERT(fout_dim.n <= sumin_aligned_dim.n || sumin_aligned_dim.n == 1);
  QXDK_ASSERT(fout_dim.h <= sumin_aligned_dim.h || sumin_aligned_dim.h == 1);
  QXDK_ASSERT(fout_dim.w <= sumin_aligned_dim.w || sumin_aligned_dim.w == 1);
  QXDK_ASSERT(fout_dim.c <= sumin_aligned_dim.c || sumin_aligned_dim.c == 1);
  QXDK_ASSERT(fout_dim <= sumin_aligned_dim);
}

}  // namespace qxdk::conv_kernel
