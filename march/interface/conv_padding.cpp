// Padding checks of one side, the feature and input alignments of a convolution and the search
// for a larger kernel with shifted paddings that the hardware supports.
#include "march/interface/conv_padding.h"

#include "common/report.h"

namespace qxdk {

namespace {

// The enum is checked by its number, so a value cast from outside 1 to 5 stops here before any
// lookup uses it.
void CheckKind(ConvKind kind) {
  const int32_t value = static_cast<int32_t>(kind);
  if (value < 1 || value > 5) QXDK_INTERNAL_ERROR("invalid conv type");
}

// Sets at most one flag: either the kernel flag of the side's axis or the padding flag of the side
// itself. Sides 0 and 2 belong to the height, 1 and 3 to the width.
ConvPaddingCheck CheckSide(const MarchConfig& march, ConvKind kind, int32_t kernel_size, int32_t padding, uint32_t side,
                           bool flag) {
  CheckKind(kind);
  // Callers must leave out an axis they do not care about, as GetConvFeatureAlignment and
  // GetConvInputAlignment do before they call.
  if (kernel_size == kDirectionNotCared) QXDK_INTERNAL_ERROR("if do not care kernel, no need to call this");
  const KernelPaddingSupport supported = march.GetConvKernelPaddingSupport(kind, kernel_size, side, flag, padding);
  ConvPaddingCheck check;
  const bool vertical = side == 0 || side == 2;
  // An unsupported kernel has no supported padding either, so returning here blames the kernel
  // alone and not the padding as well.
  if (!supported.any) {
    (vertical ? check.kernel_h : check.kernel_w) = true;
    return check;
  }
  // A padding of kDirectionNotCared asks only whether the kernel size is usable, which is settled
  // by now.
  if (padding == kDirectionNotCared || supported.padding) return check;
  switch (side) {
    case 0:
      check.top = true;
      break;
    case 1:
      check.left = true;
      break;
    case 2:
      check.bottom = true;
      break;
    default:
      check.right = true;
      break;
  }
  return check;
}

void CheckCared(int32_t kernel_h, int32_t kernel_w) {
  if (kernel_h == kDirectionNotCared && kernel_w == kDirectionNotCared) {
    QXDK_INTERNAL_ERROR("at least one direction should be cared");
  }
}

}  // namespace

KernelPaddingSupport MarchConfig::GetConvKernelPaddingSupport(ConvKind kind, int32_t kernel_size, uint32_t side,
                                                              bool flag, int32_t padding) const {
  // One set of paddings answers both questions: an empty set means the kernel size is unsupported
  // on this side, otherwise membership decides the padding.
  const std::set<int32_t> supported = GetConvKernelAlignment(kind, kernel_size, side, flag);
  return {!supported.empty(), supported.contains(padding)};
}

ConvPaddingCheck CheckConvPadding(const MarchConfig& march, ConvKind kind, int32_t kernel_size, int32_t padding,
                                  uint32_t side, bool flag) {
  return CheckSide(march, kind, kernel_size, padding, side, flag);
}

ConvPaddingCheck CheckConvLeftPadding(const MarchConfig& march, ConvKind kind, int32_t kernel_size, int32_t padding,
                                      bool flag) {
  return CheckSide(march, kind, kernel_size, padding, 1, flag);
}

// Looks at the top and left sides only. The findings of both axes are combined, so a bad height
// does not hide a bad width.
ConvPaddingCheck MarchConfig::GetConvFeatureAlignment(ConvKind kind, int32_t kernel_h, int32_t kernel_w, int32_t top,
                                                      int32_t left, bool flag) const {
  CheckKind(kind);
  CheckCared(kernel_h, kernel_w);
  ConvPaddingCheck check;
  if (kernel_h != kDirectionNotCared) check = check | CheckConvPadding(*this, kind, kernel_h, top, 0, flag);
  if (kernel_w != kDirectionNotCared) check = check | CheckConvLeftPadding(*this, kind, kernel_w, left, flag);
  return check;
}

ConvPaddingCheck MarchConfig::GetConvInputAlignment(ConvKind kind, int32_t kernel_h, int32_t kernel_w,
                                                    const ConvPadding& padding, bool flag) const {
  CheckKind(kind);
  CheckCared(kernel_h, kernel_w);
  // Top and left come from the feature check; the lines below add bottom and right under the same
  // rule for axes not cared about.
  ConvPaddingCheck check = GetConvFeatureAlignment(kind, kernel_h, kernel_w, padding.top, padding.left, flag);
  if (kernel_h != kDirectionNotCared) check = check | CheckConvPadding(*this, kind, kernel_h, padding.bottom, 2, flag);
  if (kernel_w != kDirectionNotCared) check = check | CheckConvPadding(*this, kind, kernel_w, padding.right, 3, flag);
  return check;
}

// Returns the first fit, so the loop order sets the preference. With kernel_w 3 and paddings 1 and
// 1, the widths tried are 3 with (1,1), then 4 with (1,2) and (2,1), and so on up to max_kernel;
// then base 4 starts with (1,1) again. Growth through base adds no padding, growth through c adds
// c in total.
KernelAndPadding MarchConfig::FindSupportedKernelAndPadding(ConvKind kind, int32_t kernel_h, int32_t kernel_w,
                                                            const ConvPadding& padding, bool flag) const {
  CheckKind(kind);
  const int32_t max_kernel = max_split_kernel_size;
  const int64_t max_padding = conv_alignment_factor;
  // Widths first: every base width, grown by c, the growth shared between left and right.
  for (int32_t base = kernel_w; base <= max_kernel; ++base) {
    for (int32_t c = 0; base + c <= max_kernel; ++c) {
      // The sum is taken in 64 bits so that it cannot overflow before the comparison. The limit
      // bounds the left padding; the right one is judged by its support check alone.
      for (int32_t l = 0; l <= c && padding.left + static_cast<int64_t>(l) <= max_padding; ++l) {
        const int32_t width = base + c;
        const int32_t left = padding.left + l;
        const int32_t right = padding.right + c - l;
        // GetConvInputAlignment repeats both width checks below; doing them here first skips the
        // whole height search for a width that cannot pass.
        if (!CheckConvLeftPadding(*this, kind, width, left, flag).Ok()) continue;
        if (!CheckConvPadding(*this, kind, width, right, 3, flag).Ok()) continue;
        for (int32_t height = kernel_h; height <= max_kernel; ++height) {
          // Unlike the width, the height has no base loop: all growth goes into padding, t rows to
          // the top and d - t to the bottom.
          const int32_t d = height - kernel_h;
          for (int32_t t = 0; t <= d && padding.top + static_cast<int64_t>(t) <= max_padding; ++t) {
            const ConvPadding record{padding.top + t, left, padding.bottom + d - t, right};
            if (GetConvInputAlignment(kind, height, width, record, flag).Ok()) {
              return {height, width, record.top, left};
            }
          }
        }
      }
    }
  }
  // Reached when nothing fits, and also without a single check when either kernel extent already
  // exceeds max_kernel.
  return {};
}

}  // namespace qxdk
