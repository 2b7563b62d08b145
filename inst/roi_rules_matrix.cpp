// ROI inference of the classes with auxiliary inputs: MatrixMultiplyInst (math, touching and
// aligned rules, its extra-input forms and summand index), Conv3dInst (math, touching and aligned
// rules), StepwiseFitInst and its convolution-form regions, and the SRAM ROI of BundleInst.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/lut_insts.h"
#include "inst/matrix_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_rule_helpers.h"
#include "inst/structure_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// C++ division truncates toward zero, so negative values need their own branch: FloorDiv(-3, 2) is
// -((3 + 1) / 2) = -2, where plain division gives -1. The divisor must be positive.
int64_t FloorDiv(int64_t x, int64_t d) { return x >= 0 ? x / d : -((-x + d - 1) / d); }
// Rounding up is rounding down with the sign flipped twice: CeilDiv(5, 2) = -FloorDiv(-5, 2) = 3.
int64_t CeilDiv(int64_t x, int64_t d) { return -FloorDiv(-x, d); }

}  // namespace

// ---- Matrix multiply ----

std::vector<Roi> MatrixMultiplyInst::AppendExtraInputRois(const Roi& a_roi, const Roi& b_roi, const Roi& x_roi,
                                                          const Roi& o, bool wide, bool extra) {
  const T4<int32_t> zero(0, 0, 0, 0);
  // The third operand takes its sizes from B's region but always starts at zero. The wide form
  // doubles w and keeps B's batches; the other form uses a single batch.
  const Roi t = wide ? Roi(zero, T4<uint32_t>(b_roi.size.n, b_roi.size.h, 2 * b_roi.size.w, b_roi.size.c))
                     : Roi(zero, T4<uint32_t>(1, b_roi.size.h, b_roi.size.w, b_roi.size.c));
  // The list is A, B, t and x, then a second t if wide, the summand if extra, and the output. That
  // makes 5 entries with neither flag, 6 with one and 7 with both, the counts that the math rule
  // switches on.
  std::vector<Roi> rois{a_roi, b_roi, t, x_roi};
  if (wide) rois.push_back(t);
  if (extra) rois.push_back(o);
  rois.push_back(o);
  return rois;
}

// The listed marches share one index. A new march has to be added here on purpose, since the
// default case does not fall back to 4.
int32_t MatrixMultiplyInst::GetSuminIndex(const MarchConfig& march) {
  switch (march.march) {
    case kMarchQ7:
    case kMarchQ7A:
    case kMarchV31:
    case kMarchV3E:
    case kMarchV3S:
      return 4;
    default:
      QXDK_NOT_IMPLEMENTED("summand index of MatrixMultiplyInst on an unknown march");
  }
}

// Output rows and columns select A's h and w, output channels select B's w, and the C axis of both
// is summed over and so read whole. For output columns 16 to 31 and channels 8 to 15, A gives w 16
// to 31 and B gives w 8 to 15.
std::vector<Roi> MatrixMultiplyInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                          const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid output roi number");
  const Roi& o = output_rois.at(0);
  const T4<uint32_t>& ra = GetInput(0)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t>& rb = GetInput(1)->GetParentOrSelf()->GetRealDim();
  // A batch of 1 is broadcast over the output's batches.
  Roi a_roi(T4<int32_t>(o.coord.n, o.coord.h, o.coord.w, 0), T4<uint32_t>(o.size.n, o.size.h, o.size.w, ra.c));
  if (ra.n == 1) {
    a_roi.coord.n = 0;
    a_roi.size.n = 1;
  }
  Roi b_roi(T4<int32_t>(o.coord.n, 0, o.coord.c, 0), T4<uint32_t>(o.size.n, 1, o.size.c, rb.c));
  if (rb.n == 1) {
    b_roi.coord.n = 0;
    b_roi.size.n = 1;
  }
  if (GetInputNumber() == 2) return {a_roi, b_roi, o};
  // With three inputs and a summand, the third operand is added element by element and so takes
  // the output's region.
  if (GetInputNumber() == 3 && has_sumin_) return {a_roi, b_roi, o, o};
  // The bias buffer holds one entry per output channel, all alike, and the lowered product reads it
  // from its first entry for as many channels as it writes. A tile may write more channels than its
  // readers use (widened to B's blocks), so no tile's share of it is smaller than the whole buffer:
  // with a smaller one, a buffer kept whole in SRAM would hold only the first tile's entries.
  const Roi x_roi(T4<int32_t>(0, 0, 0, 0), GetInput(3)->GetParentOrSelf()->GetRealDim());
  switch (GetInputOutputNumber()) {
    case 5:
      return AppendExtraInputRois(a_roi, b_roi, x_roi, o, false, false);
    case 6:
      // Six tensors can mean either a summand or the wide form, and has_sumin_ tells them apart.
      // With seven, both are present.
      return has_sumin_ ? AppendExtraInputRois(a_roi, b_roi, x_roi, o, false, true)
                        : AppendExtraInputRois(a_roi, b_roi, x_roi, o, true, false);
    case 7:
      return AppendExtraInputRois(a_roi, b_roi, x_roi, o, true, true);
    default:
      QXDK_INTERNAL_ERROR("Invalid output roi number");
  }
}

std::vector<Roi> MatrixMultiplyInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                              const RoiInferOptions& options) const {
  // No widening is added at this stage; block alignment is left to the aligned rule.
  return InferMathRoiBackward(output_rois, options);
}

std::vector<Roi> MatrixMultiplyInst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                             const RoiInferOptions& options) const {
  // B's W axis holds the output channels: the output's channel start is moved to a block of B.
  const T4<uint32_t> bb = GetInput(1)->GetAlignmentDim();
  Roi o = output_rois.at(0);
  const int32_t c = AlignFloor<int32_t>(o.coord.c, bb.w);
  // The size grows by the distance the start moves, so the end stays put. With blocks of 8,
  // channels 12 to 19 become 8 to 19. This has to run before the start is overwritten.
  o.size.c += static_cast<uint32_t>(o.coord.c - c);
  o.coord.c = c;
  // Inference runs on the moved output, so that B's region and the returned output region describe
  // the same channels.
  std::vector<Roi> rois = InferMathRoiBackward({o}, options);
  // Each input's w start then moves down to its own block border with its end kept. The bound on
  // the input number leaves the output entry out.
  for (uint32_t i = 0; i < GetInputNumber() && i < rois.size(); ++i) {
    const uint32_t block_w = GetInput(i)->GetAlignmentDim().w;
    const int32_t w = AlignFloor<int32_t>(rois[i].coord.w, block_w);
    rois[i].size.w += static_cast<uint32_t>(rois[i].coord.w - w);
    rois[i].coord.w = w;
  }
  return rois;
}

// ---- 3-D convolution ----

namespace {
// Channels per depth of a five-entry 3-D tensor (n, h, w, d, c stored as n, h, w, d x c).
uint32_t ChannelsPerDepth(const Inst& inst, const Tensor& tensor) {
  const std::vector<uint32_t>& dims = tensor.GetParentOrSelf()->GetRealDimVector();
  if (dims.size() != 5) QXDK_INTERNAL_ERROR(inst.name, ": Invalid real dim vector size, should be 5");
  // The depth count divides the channels below, so zero is rejected. A root with 96 stored
  // channels and depth 6 has 16 channels per depth.
  if (dims[3] == 0) QXDK_INTERNAL_ERROR(inst.name, ": Invalid real dim vector size, should be 5");
  const uint32_t c = tensor.GetParentOrSelf()->GetRealDim().c;
  return DivExactly<uint32_t>(c, dims[3]);
}
}  // namespace

// The stored C axis is depth times channels, so the output's C range is first split into depths
// and channels. The depth window is then worked out like h and w, and the result is folded back
// into C.
std::vector<Roi> Conv3dInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois[0];
  const int64_t co = ChannelsPerDepth(*this, *GetOutput(0));
  const Tensor& feature = *GetInput(0);
  if (!feature.IsFeature()) QXDK_INTERNAL_ERROR();
  const int64_t ci = ChannelsPerDepth(*this, feature);
  if (co == 0 || ci == 0 || depth_factor_ == 0) QXDK_INTERNAL_ERROR();

  // b is the first output depth touched and e the number of depths. With co = 16, a C range of 32
  // to 79 gives b = 2 and e = 5 - 2 = 3.
  const int64_t b = FloorDiv(o.coord.c, co);
  const int64_t e = CeilDiv(static_cast<int64_t>(o.coord.c) + o.size.c, co) - b;
  // Inside a single depth only the channels asked for need weight and bias rows. With co = 16, C
  // range 36 to 43 gives g = 4 and f = 8. A range over several depths needs all co rows, starting
  // from 0.
  const int64_t g = e == 1 ? o.coord.c - b * co : 0;
  const int64_t f = e == 1 ? static_cast<int64_t>(o.size.c) : co;

  Roi5D in;
  // This is the input length behind count outputs: the dilated kernel plus a stride for each
  // output after the first. Kernel 3, dilation 1, stride 2 and count 4 give 3 + 6 = 9.
  const auto extent = [](int64_t k, int64_t dilation, int64_t stride, int64_t count) {
    return k + (k - 1) * (dilation - 1) + stride * (count - 1);
  };
  // The fourth component holds a depth here, not a channel. Starts may be negative where the
  // window begins in the padding.
  const T4<int32_t> in_coord =
      T4<int32_t>::FromInt64(o.coord.n, static_cast<int64_t>(o.coord.h) * stride_h_ - pad_h_,
                             static_cast<int64_t>(o.coord.w) * stride_w_ - pad_w_, b * stride_d_ - pad_d_);
  const T4<int32_t> in_size = T4<int32_t>::FromInt64(o.size.n, extent(kernel_h_, dilation_h_, stride_h_, o.size.h),
                                                     extent(kernel_w_, dilation_w_, stride_w_, o.size.w),
                                                     extent(kernel_d_, dilation_d_, stride_d_, e));
  // The fifth entry spans all ci channels of a depth. Folding multiplies the depth start and size
  // by ci: depth 2 with 3 depths and ci = 16 becomes C 32 to 79.
  in.coord = {in_coord.n, in_coord.h, in_coord.w, in_coord.c, 0};
  in.size = {in_size.n, in_size.h, in_size.w, in_size.c, static_cast<int32_t>(ci)};

  std::vector<Roi> rois;
  // The depth window starts in the padding when its C coordinate is negative.
  rois.push_back(MakeRoi(o.coord.n, in.coord[1], in.coord[2], static_cast<int64_t>(in.coord[3]) * ci, o.size.n,
                         in.size[1], in.size[2], static_cast<int64_t>(in.size[3]) * ci));
  const Tensor& weight = *GetInput(1);
  if (!weight.IsWeight() && !weight.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& wr = weight.GetParentOrSelf()->GetRealDim();
  // A weight row holds kernel_d_ depths of ci / depth_factor_ channels: 3 depths, ci = 32 and
  // factor 2 give 48. Rows g to g + f - 1 match the output channels chosen above, and the bias
  // uses the same rows.
  rois.push_back(
      MakeRoi(g, 0, 0, 0, f, wr.h, wr.w,
              static_cast<int64_t>(kernel_d_) * DivExactly<uint64_t>(static_cast<uint64_t>(ci), depth_factor_)));
  const Tensor& bias = *GetInput(2);
  if (!bias.IsBias() && !bias.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& bt = bias.GetRealDim();
  rois.push_back(MakeRoi(g, 0, 0, 0, f, bt.h, bt.w, bt.c));
  // The summand is added element by element, so it shares the output's region.
  if (GetSuminInput() != nullptr) rois.push_back(o);
  rois.push_back(o);
  return rois;
}

std::vector<Roi> Conv3dInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                      const RoiInferOptions& options) const {
  std::vector<Roi> rois = InferMathRoiBackward(output_rois, options);
  const Tensor& feature = *GetInput(0);
  if (!feature.IsFeature()) QXDK_INTERNAL_ERROR();
  if (rois.size() < 3) QXDK_INTERNAL_ERROR();
  const uint32_t align_c = feature.GetMinAlignment().c;
  // The feature's C start moves down to its alignment while the end stays. With an alignment of
  // 32, C 48 to 63 becomes 32 to 63. An alignment of 0 means there is nothing to round.
  if (align_c != 0 && rois[0].coord.c % static_cast<int32_t>(align_c) != 0) {
    const int32_t c = AlignFloor<int32_t>(rois[0].coord.c, align_c);
    rois[0].size.c += static_cast<uint32_t>(rois[0].coord.c - c);
    rois[0].coord.c = c;
  }
  // A rigid weight or bias is read in whole blocks of its fixed layout.
  const auto round_rigid = [](const Tensor& t, Roi& roi) {
    if (!t.attributes->stage_flags[kIsRigid]) return;
    if (t.GetLayout() == 0) QXDK_INTERNAL_ERROR("rigid tensor layout must be determine first");
    // Only the size is rounded up to whole blocks; the row start g from the math rule stays as it
    // is.
    roi.size = roi.size.AlignCeil(GetLayoutBlockShape(t.GetLayout()));
  };
  round_rigid(*GetInput(1), rois[1]);
  const Tensor& bias = *GetInput(2);
  if (!bias.IsBias() && !bias.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  round_rigid(bias, rois[2]);
  // The feature may be a child, so its place in the root is its offset plus its own size.
  // Inference stops if the region misses that place entirely, for example by lying wholly in the
  // padding.
  const Roi placed(feature.root_offset, feature.GetRealDim());
  if (rois[0].Empty() || placed.Empty() || rois[0].Intersect(placed).Empty()) {
    QXDK_INTERNAL_ERROR(name, ": The feature inferring back roi should be empty");
  }
  return rois;
}

std::vector<Roi> Conv3dInst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions& options) const {
  std::vector<Roi> rois = InferTouchingRoiBackward(output_rois, options);
  const Tensor& weight = *GetInput(1);
  if (!weight.IsWeight() && !weight.IsSramBuffer()) QXDK_INTERNAL_ERROR();
  // The channel count from the math rule is replaced by the full channel extent of the weight's
  // root, while the rows keep the range chosen by the touching rule.
  rois.at(1).size.c = weight.GetParentOrSelf()->GetRealDim().c;
  return rois;
}

// ---- Stepwise fit ----

StepwiseFitConvParams BuildStepwiseFitParams(const Roi& o, bool rises) {
  // These are the padded element counts of two packings: a uses blocks of 32 channels, b uses
  // blocks of 8 columns by 4 channels. The smaller one wins, and a tie goes to the second.
  const uint32_t a = o.size.AlignCeil(T4<uint32_t>(1, 1, 1, 32)).reduceMultiply();
  const uint32_t b = o.size.AlignCeil(T4<uint32_t>(1, 1, 8, 4)).reduceMultiply();
  StepwiseFitConvParams p;
  uint64_t k = 0;
  if (a < b) {
    p.channel_major = true;
    // k counts blocks of 32 elements per batch. For h 4, w 10, c 30, a is 1280 and b is 2048, so k
    // = 4 * 10 * 1 = 40.
    k = static_cast<uint64_t>(o.size.h) * o.size.w * (AlignCeil<uint64_t>(o.size.c, 32) / 32);
  } else {
    // A block is still 32 elements here, now 8 columns by 4 channels. For h 4, w 16, c 4, b is 256
    // against 2048 for a, so k = 4 * 2 * 1 = 8.
    k = static_cast<uint64_t>(o.size.h) * (AlignCeil<uint64_t>(o.size.w, 8) / 8) *
        (AlignCeil<uint64_t>(o.size.c, 4) / 4);
  }
  // Each view starts at zero and lays the k blocks along h, so the views depend on the size of the
  // region and not on its position.
  const auto view = [&](int64_t w, int64_t c) { return MakeRoi(0, 0, 0, 0, o.size.n, static_cast<int64_t>(k), w, c); };
  const auto block = [](int64_t n, int64_t h, int64_t w, int64_t c) { return MakeRoi(0, 0, 0, 0, n, h, w, c); };
  p.output_region = o;
  p.input_view = view(8, 4);
  p.stage_views = {view(8, 1024), view(8, 1024), view(8, 1024)};
  p.result_view = view(8, 8);
  p.output_region_copy = o;
  p.weight_blocks = {block(1024, 1, 3, 4), block(16, 1, 1, 16), block(8, 1, 1, 1024)};
  p.bias_blocks = {block(1024, 1, 1, 1), block(16, 1, 1, 1), block(8, 1, 1, 1)};
  int64_t s = 0, t = 0;
  // The three weight blocks share one buffer with rows of 4 elements: 3072 + 64 + 2048 = 5184
  // rows. The biases are joined the same way into 1024 + 16 + 8 = 1048 rows.
  for (const Roi& w : p.weight_blocks) s += DivExactly<uint64_t>(w.size.reduceMultiply(), 4);
  for (const Roi& bias : p.bias_blocks) t += bias.size.reduceMultiply();
  // The order must match inputs 1 to 5 of the instruction, because the math rule copies this list
  // straight into its result. With rises set, the second buffer has the smaller result view in
  // place of a stage view.
  p.buffer_rois = {p.stage_views[0], rises ? p.result_view : p.stage_views[1], p.stage_views[2], block(s, 1, 1, 4),
                   block(t, 1, 1, 1)};
  if (p.buffer_rois.size() != 5) QXDK_INTERNAL_ERROR("buffer's rois number error");
  p.constants = {3, 1, 2, 3, 2, 4, 5};
  return p;
}

std::vector<Roi> StepwiseFitInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  std::vector<Roi> rois;
  if (fit_mode_ == 0) {
    // This mode does not tile: each tensor is taken whole and the requested output region is
    // ignored.
    for (uint32_t i = 0; i < GetInputOutputNumber(); ++i) rois.push_back(WholeTensorRoi(*GetInputOutput(i)));
  } else if (fit_mode_ == 1) {
    if (GetInput(0)->GetElementType() != ELEMENT_TYPE_INT8) {
      QXDK_INTERNAL_ERROR("stepwise fit Q7CONV mode input element type must be int8");
    }
    if (GetInputNumber() != 6) QXDK_INTERNAL_ERROR("stepwise fit Q7CONV mode input number error");
    const StepwiseFitConvParams p = BuildStepwiseFitParams(output_rois.at(0), HasInt8Rises());
    // The six inputs are the output's own region followed by the five buffers. With the output
    // added last there are seven entries, which the final count check compares with the
    // instruction's tensors.
    rois.push_back(p.output_region);
    rois.insert(rois.end(), p.buffer_rois.begin(), p.buffer_rois.end());
    rois.push_back(output_rois.at(0));
  } else {
    QXDK_UNREACHABLE("");
  }
  if (rois.size() != GetInputOutputNumber()) QXDK_INTERNAL_ERROR("rois number and touched tensor number must be same");
  return rois;
}

// ---- Bundle ----

Roi BundleInst::GetTensorSramRoi(const Tensor* tensor, const MarchConfig* march) const {
  // An empty region is the answer both for a tensor that needs no SRAM and for one that neither
  // inner instruction uses.
  if (!tensor->IsSramNeeded()) return Roi();
  if (inner_insts.size() != 2) QXDK_INTERNAL_ERROR("invalid bundle sub-inst number, except 2 for double conv");
  const Inst& first = *inner_insts[0];
  const Inst& second = *inner_insts[1];
  // The first instruction takes precedence, so a tensor used by both gets the first one's region
  // unchanged.
  if (first.HasTensor(tensor)) return first.GetTensorSramRoi(tensor, march);
  if (!second.HasTensor(tensor)) return Roi();
  // Both convolutions of a double conv use one SRAM extent: the tensor keeps the second
  // convolution's coordinate with the first one's size for the operand at the same position.
  const Roi s1 = second.GetTensorSramRoi(tensor, march);
  // The operand position found in the second instruction is used to pick the counterpart in the
  // first. The tensor must therefore occur exactly once, or the position would be ambiguous.
  uint32_t index = 0, found = 0;
  for (uint32_t i = 0; i < second.GetInputOutputNumber(); ++i) {
    if (second.GetInputOutput(i) == tensor) {
      index = i;
      ++found;
    }
  }
  if (found != 1) QXDK_INTERNAL_ERROR("same operand occurs more than once in one inst?");
  if (index >= first.GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid operand index for sub-inst of bundle inst");
  const Roi s0 = first.GetTensorSramRoi(first.GetInputOutput(index), march);
  // The second region must not exceed the first, because the first one's size replaces it. If the
  // second starts at row 16 with 6 rows and the first has 8, the result is 8 rows from row 16.
  if (!(s1.size <= s0.size)) QXDK_INTERNAL_ERROR("invalid roi sizes of sub-inst of bundle inst");
  return Roi(s1.coord, s0.size);
}

}  // namespace qxdk
