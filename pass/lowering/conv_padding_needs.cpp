// The padding needs of a convolution: kernel pieces, stride-2 rewriting and the march's verdicts.
#include "pass/lowering/conv_padding_needs.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"

namespace qxdk::pass {
namespace {

// Works out on which sides a convolution needs its padding handled separately. The window is taken
// from the convolution, turned into a stride-1 window if the march lacks the kind, and cut into
// the kernel pieces the march allows. Each piece is then checked by itself and its findings are
// merged into one result, where a flag once set stays set. Padding after the input is derived here
// from the output size, so it must be recomputed whenever the kernel, input, stride or leading
// padding changes.
void RecomputePaddingAfter(WindowParams& w) {
  w.pad_bottom = w.kernel_h + w.stride_h * (w.output_h - 1) - w.input_h - w.pad_top;
  w.pad_right = w.kernel_w + w.stride_w * (w.output_w - 1) - w.input_w - w.pad_left;
}

// Folds two rows or columns into one. An odd leading padding is first made even by one more row,
// and the kernel grows by that row too, so its taps keep their place over the input. Input 224,
// kernel 3 and padding 1 become 112, 2 and 1; with 112 outputs the padding after is 2 + 111 - 112
// - 1 = 0.
void HalveDirection(int32_t& input, int32_t& kernel, int32_t& before, int32_t& stride) {
  if (stride == 1) return;
  if (stride != 2) FailAssertion("stride.dim(i) == 2", QXDK_SOURCE_ID, __LINE__);
  const int32_t p = std::abs(before % 2);
  input = AlignCeil2(input) / 2;
  kernel = AlignCeil2(kernel + p) / 2;
  before = DivExactly<int32_t>(before + p, 2);
  stride = 1;
}

ConvPadding PaddingOf(const WindowParams& w) { return {w.pad_top, w.pad_left, w.pad_bottom, w.pad_right}; }

ConvPaddingCheck InputAlignment(const MarchConfig& march, ConvKind kind, const WindowParams& w, bool flag) {
  return march.GetConvInputAlignment(kind, w.kernel_h, w.kernel_w, PaddingOf(w), flag);
}

// Every piece of the kernel as a window of its own: width pieces outside, height pieces inside,
// each with the padding before less the pieces before it.
std::vector<WindowParams> KernelPieces(const MarchConfig& march, const WindowParams& s) {
  const std::vector<uint32_t> heights = march.SplitKernelSize(static_cast<uint32_t>(s.kernel_h));
  const std::vector<uint32_t> widths = march.SplitKernelSize(static_cast<uint32_t>(s.kernel_w));
  std::vector<WindowParams> pieces;
  int32_t left_done = 0;
  for (uint32_t w : widths) {
    int32_t top_done = 0;
    for (uint32_t h : heights) {
      WindowParams piece = s;
      piece.kernel_h = static_cast<int32_t>(h);
      piece.kernel_w = static_cast<int32_t>(w);
      // Later pieces start further into the input, so this can turn negative: with pieces of 7 and
      // 4 rows and a top padding of 5, the second gets -2 and starts at input row 2.
      piece.pad_top = s.pad_top - top_done;
      piece.pad_left = s.pad_left - left_done;
      RecomputePaddingAfter(piece);
      pieces.push_back(piece);
      top_done += static_cast<int32_t>(h);
    }
    left_done += static_cast<int32_t>(w);
  }
  return pieces;
}

// The first generation cuts no kernel: a side above its largest piece is refused by the layer's
// name before the pieces are asked for.
void RefuseUnsplitKernel(const MarchConfig& march, const ConvInst& conv, const WindowParams& s) {
  const int32_t largest = march.max_split_kernel_size;
  if (!IsFirstGenerationMarch(march.march) || (s.kernel_h <= largest && s.kernel_w <= largest)) return;
  const std::string& layer = conv.GetLayerName();
  RefuseByRule(SupportRuleId::kFirstGenerationKernelAbove7, "layer \"", layer, "\": a kernel of ", s.kernel_h, " x ",
               s.kernel_w, " is not supported on ", MarchDisplayName(march.march),
               ", whose convolution unit takes kernels of at most ", largest, " x ", largest);
}

}  // namespace

WindowParams RewriteStrideTwoAsStrideOne(const WindowParams& window) {
  WindowParams w = window;
  HalveDirection(w.input_h, w.kernel_h, w.pad_top, w.stride_h);
  HalveDirection(w.input_w, w.kernel_w, w.pad_left, w.stride_w);
  RecomputePaddingAfter(w);
  return w;
}

ConvPaddingNeeds GetConvPaddingNeeds(const MarchConfig& march, const ConvInst& conv, bool alignment_flag) {
  WindowParams s;
  conv.GetWindowParams(s);
  const auto kind = static_cast<ConvKind>(conv.conv_type);
  const int64_t area_limit = march.conv_config.conv_limit;
  // The area is multiplied in 64 bits. The strides are those before any rewriting, so a stride-2
  // depthwise convolution does not come under this limit even if it becomes stride 1 below.
  if (kind == ConvKind::DEPTHWISE && s.stride_h == 1 && s.stride_w == 1 &&
      int64_t{s.kernel_h} * s.kernel_w > area_limit) {
    RefuseByRule(SupportRuleId::kDepthwiseKernelArea, "stride 1 depthwise conv does not support too large kernel (max ",
                 area_limit, "), but \"", conv.name, "\" has ", s.kernel_h, "x", s.kernel_w);
  }
  if (!march.IsConvKindSupported(kind)) s = RewriteStrideTwoAsStrideOne(s);

  ConvPaddingNeeds needs;
  // A fully connected convolution is never cut: it either passes the check whole and returns with
  // no needs set, or is refused.
  if (kind == ConvKind::FULLY_CONNECTED) {
    if (!InputAlignment(march, kind, s, alignment_flag).Ok()) {
      RefuseByRule(SupportRuleId::kConvKernelTooLarge, "too larger kernel (", s.kernel_h, "x", s.kernel_w,
                   ") for FC convolution \"", conv.name, "\"");
    }
    return needs;
  }
  RefuseUnsplitKernel(march, conv, s);
  const std::vector<WindowParams> pieces = KernelPieces(march, s);
  // The permission to cut kernels is the march's kernel-split switch.
  if (!march.conv_config.conv_flag_d && pieces.size() > 1) {
    RefuseByRule(SupportRuleId::kConvKernelTooLarge, "too larger kernel (", s.kernel_h, "x", s.kernel_w,
                 ") for convolution \"", conv.name, "\"");
  }
  for (const WindowParams& piece : pieces) {
    // With this much padding the last window lies wholly inside it, for example 3 kernel rows over
    // 3 padding rows. The side is flagged even if the march accepts the piece.
    if (piece.pad_bottom >= piece.kernel_h) needs.needs_bottom = true;
    if (piece.pad_right >= piece.kernel_w) needs.needs_right = true;
    const ConvPaddingCheck f = InputAlignment(march, kind, piece, alignment_flag);
    if (f.Ok()) continue;
    const KernelAndPadding solution =
        march.FindSupportedKernelAndPadding(kind, piece.kernel_h, piece.kernel_w, PaddingOf(piece), alignment_flag);
    // A default-constructed result stands for no solution. If the march finds another kernel and
    // padding for the piece, its failed check adds no needs.
    if (!(solution == KernelAndPadding{})) continue;
    // A kernel height that fails the check asks for the top side only when the piece has a nonzero
    // top padding, whereas a failed top padding asks for it directly. The left side follows the
    // same rule with the width.
    needs.needs_top = (f.kernel_h && piece.pad_top != 0) || needs.needs_top || f.top;
    needs.needs_left = (f.kernel_w && piece.pad_left != 0) || needs.needs_left || f.left;
    needs.needs_right = needs.needs_right || f.right;
    needs.needs_bottom = needs.needs_bottom || f.bottom;
    needs.h_misaligned = needs.h_misaligned || f.kernel_h;
    needs.w_misaligned = needs.w_misaligned || f.kernel_w;
  }
  return needs;
}

}  // namespace qxdk::pass
