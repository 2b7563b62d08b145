// ROI inference of the convolution and the tile-stitching instruction: ConvInst (math, touching,
// aligned and forward) and CompositeInst (math and forward).
#include <algorithm>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/roi_inference.h"
#include "inst/shape_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// A per-output-channel parameter region: rows n = the output channels, the rest whole. A rigid
// tensor is read in whole blocks of its fixed layout.
Roi ParameterRoi(const Roi& o, const Tensor& t, const T4<uint32_t>& extent) {
  // Rows follow the output channels one to one: output channels 32 to 47 take rows n = 32 to 47,
  // and the other three sizes come whole from the caller's extent.
  Roi roi(T4<int32_t>(o.coord.c, 0, 0, 0), T4<uint32_t>(o.size.c, extent.h, extent.w, extent.c));
  if (t.attributes->stage_flags[kIsRigid]) {
    // The block shape is looked up from the layout, so a rigid tensor must have its layout chosen
    // before any region of it is inferred.
    if (t.GetLayout() == 0) QXDK_INTERNAL_ERROR("rigid tensor layout must be determine first");
    roi = roi.AlignOutward(GetLayoutBlockShape(t.GetLayout()));
  }
  return roi;
}

}  // namespace

// The result holds one region per input, placed at that input's index, and the output region last.
// The touching and aligned rules below rely on this order when they edit rois[2], the bias.
std::vector<Roi> ConvInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois[0];
  // An ungrouped convolution reads every input channel, whichever output channels it computes
  // (its output may be a child that holds only some of them). A grouped one keeps the per-group
  // counts of the whole convolution, which a tile's children holding some channels do not show.
  const bool ungrouped = group_number == 1;
  const int32_t opg = static_cast<int32_t>(ungrouped ? GetChannelPerGroup(true).first : group_output_channel);
  const int32_t ipg = static_cast<int32_t>(ungrouped ? GetGroupInputChannel().first : group_input_channel);
  // Only the grouped path divides by opg, so only that path has to reject zero counts.
  if (!ungrouped && (opg == 0 || ipg == 0)) QXDK_INTERNAL_ERROR("channel per group is not set for grouped conv");
  // The region is widened to whole groups. With opg 8 and ipg 4, output channels 12 to 19 touch
  // groups 1 and 2, so g0 is 1, groups is 2 and start is 4, which reads input channels 4 to 11.
  const int32_t g0 = ungrouped ? 0 : o.coord.c / opg;
  const int32_t groups = ungrouped ? 1 : (o.coord.c + static_cast<int32_t>(o.size.c) - 1) / opg - g0 + 1;
  const int32_t start = g0 * ipg;
  const int32_t feature_c = static_cast<int32_t>(GetInput(0)->GetParentOrSelf()->GetRealDim().c);

  // The window arithmetic runs in 64 bits, so that products of stride, dilation and position
  // cannot overflow before FromInt64 turns them into 32-bit values.
  const int64_t kh = kernel[0], kw = kernel[1];
  const int64_t sh = stride[0], sw = stride[1];
  const int64_t dh = dilation[0], dw = dilation[1];
  std::vector<Roi> rois;
  rois.reserve(inputs.size() + 1);
  // The start is not clipped to the feature: with stride 2 and padding 1, output row 0 starts at
  // input row -1, inside the padding.
  const T4<int32_t> coord =
      T4<int32_t>::FromInt64(o.coord.n, sh * o.coord.h - padding[0], sw * o.coord.w - padding[1], start);
  // The size is the dilated kernel plus one stride for each further output row. Kernel 3, dilation
  // 2, stride 2 and 4 rows give 3 + 2 + 6 = 11. The channel count is cut where the feature's root
  // ends.
  const T4<int32_t> size = T4<int32_t>::FromInt64(
      o.size.n, kh + (dh - 1) * (kh - 1) + sh * (static_cast<int64_t>(o.size.h) - 1),
      kw + (dw - 1) * (kw - 1) + sw * (static_cast<int64_t>(o.size.w) - 1), std::min(groups * ipg, feature_c - start));
  rois.emplace_back(coord, size.ToUnsigned());
  const Tensor* weight = GetInput(1);
  rois.push_back(ParameterRoi(o, *weight, weight->GetParentOrSelf()->GetRealDim()));
  const Tensor* bias = GetInput(2);
  rois.push_back(ParameterRoi(o, *bias, bias->GetRealDim()));

  // The optional inputs go in by input index, whatever order they are found in.
  std::vector<std::pair<uint32_t, Roi>> optional;
  auto index_of = [&](const Tensor* t) { return FindInputIndex(t); };
  const int32_t sumin_index = GetSuminIndex();
  // A negative index means that the convolution has no summand.
  if (sumin_index >= 0) {
    const Tensor* sumin = GetInput(static_cast<uint32_t>(sumin_index));
    const uint32_t sumin_n = sumin->GetParentOrSelf()->GetRealDim().n;
    Roi roi = o;
    // A summand whose root has another batch count than the output must have a single batch. It is
    // then read from batch 0 for whichever output batches are computed, while h, w and c still
    // follow the output.
    if (sumin_n != GetOutput(0)->GetParentOrSelf()->GetRealDim().n) {
      if (sumin_n != 1) QXDK_INTERNAL_ERROR("Batch dimension must be 1 when broadcast sumin of conv.");
      roi = Roi(T4<int32_t>(0, o.coord.h, o.coord.w, o.coord.c), T4<uint32_t>(1, o.size.h, o.size.w, o.size.c));
    }
    optional.emplace_back(static_cast<uint32_t>(sumin_index), roi);
  }
  if (const Tensor* padded = FindLastKind3Input()) {
    const T4<uint32_t> d = padded->GetRealDim();
    optional.emplace_back(index_of(padded),
                          Roi(T4<int32_t>(o.coord.c, 0, 0, 0), T4<uint32_t>(o.size.c, d.h, d.w, d.c)));
  }
  // A table entry can be needed by any output element, so the table is read whole however small
  // the tile is.
  if (const Tensor* table = LookupTableInput()) optional.emplace_back(index_of(table), WholeTensorRoi(*table));
  // The feature, weight and bias already fill positions 0 to 2. Sorting the rest by input index
  // keeps list positions equal to operand numbers.
  std::stable_sort(optional.begin(), optional.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : optional) rois.push_back(entry.second);
  rois.push_back(o);
  return rois;
}

std::vector<Roi> ConvInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                    const RoiInferOptions& options) const {
  std::vector<Roi> rois = InferAllRoisBackward(output_rois, options);
  if (IsSecondGenerationMarch(options.march_config)) {
    const Tensor* weight = GetInput(1);
    if (weight->attributes->stage_flags[kIsRigid] && GetInput(2)->IsEncoded()) {
      // Only the row count grows, and the start stays. With a weight block of 16 rows, a bias
      // region of 20 rows becomes 32.
      rois[2].size.n = AlignCeil<uint32_t>(rois[2].size.n, weight->GetAlignmentDim().n);
    }
  }
  return rois;
}

std::vector<Roi> ConvInst::InferAlignedRoiBackward(const std::vector<Roi>& output_rois,
                                                   const RoiInferOptions& options) const {
  std::vector<Roi> rois = AlignTouchingRois(output_rois, options);
  if (IsFirstGenerationMarch(options.march_config) && conv_type == DEPTHWISE) {
    // The first generation's depthwise unit reads four bias blocks past the region.
    QXDK_ASSERT(GetInput(2U)->IsBias() || GetInput(2U)->IsSramBuffer());
    // This comes after the alignment step, so the extra rows are added to the aligned size. With
    // an alignment of 8 rows, 40 rows become 72.
    rois[2].size.n += 4 * GetInput(2)->GetAlignmentDim().n;
  }
  return rois;
}

// Unlike the backward rule, this returns the output region alone. It answers how many leading
// output rows can be computed from the leading feature rows at hand.
std::vector<Roi> ConvInst::InferMathRoiForward(const std::vector<Roi>& input_rois, const RoiInferOptions&) const {
  if (!(input_rois.at(1) == WholeRootRoi(*GetInput(1))))
    QXDK_NOT_IMPLEMENTED("forward inference with partial weight ROI");
  if (!(input_rois.at(2) == WholeRootRoi(*GetInput(2))))
    QXDK_NOT_IMPLEMENTED("forward inference with partial bias ROI");
  const Roi& f = input_rois.at(0);
  const Roi feature_root = WholeRootRoi(*GetInput(0));
  // Intersecting with the root leaves a region unchanged only if it lies inside, so this
  // comparison is a containment test.
  if (!(f.Intersect(feature_root) == f)) QXDK_INTERNAL_ERROR("The input roi should not exceed the real dim");
  const T4<uint32_t>& root = feature_root.size;
  if (!(f.coord == T4<int32_t>(0, 0, 0, 0)) || f.size.n != root.n || f.size.w != root.w || f.size.c != root.c) {
    QXDK_NOT_IMPLEMENTED("forward inference with partial feature ROI other than H axis");
  }
  Roi out = WholeTensorRoi(*GetOutput(0));
  const int64_t e = f.coord.h + static_cast<int64_t>(f.size.h);
  // With all feature rows present the whole output can be computed, bottom padding included.
  // Otherwise row i is ready once i * stride - padding + kernel <= e. For kernel 3, padding 1,
  // stride 2 and e = 8, reach is 2 and (8 - 2) / 2 + 1 = 4 rows are ready.
  if (f.size.h < root.h) {
    const int64_t reach = static_cast<int64_t>(kernel[0]) - padding[0];
    // If e is below reach, not even row 0 has its full window. The test also keeps a negative
    // difference out of the division.
    out.size.h = e < reach ? 0 : static_cast<uint32_t>((e - reach) / stride[0] + 1);
  }
  const int32_t sumin_index = GetSuminIndex();
  if (sumin_index >= 0) {
    const Roi& s = input_rois.at(static_cast<uint32_t>(sumin_index));
    if (!(s.Intersect(WholeRootRoi(*GetInput(static_cast<uint32_t>(sumin_index)))) == s)) {
      QXDK_INTERNAL_ERROR("The sumin roi should not exceed the real dim");
    }
    // The summand may supply fewer rows than the feature allows, so the result is what both cover.
    // It returns before the check below, which expects the feature alone to set the limit.
    return {out.Intersect(s)};
  }
  if (out.size.h >= GetOutput(0)->GetRealDim().h) return {out};
  // Verify against the backward rule: these rows need input up to e, one more row needs more.
  auto rows_needed_end = [&](const Roi& o) {
    const Roi in = InferInputRoisBackward({o})[0];
    return in.coord.h + static_cast<int64_t>(in.size.h);
  };
  if (out.size.h > 0 && rows_needed_end(out) > e) QXDK_INTERNAL_ERROR("Incorrect math input roi");
  Roi one_more = out;
  one_more.size.h += 1;
  // In the example above, 4 rows need input up to row end 8 and a fifth needs 10, so 4 is the
  // largest count that fits.
  if (rows_needed_end(one_more) <= e) QXDK_INTERNAL_ERROR("Incorrect math input roi");
  return {out};
}

std::vector<Roi> CompositeInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("Invalid roi size");
  const Roi& o = output_rois[0];
  const T4<uint32_t> factor(1, static_cast<uint32_t>(factor_h), static_cast<uint32_t>(factor_w), 1);
  // Both factors are divisors below, so zero is rejected first.
  if (factor.h == 0 || factor.w == 0) {
    QXDK_INTERNAL_ERROR("rhs of T4 / operation has 0 element. ", factor.ToShapeString());
  }
  const T4<int32_t> start = o.coord / factor;
  // The start rounds down and the end rounds up, so partly covered input rows are included. With
  // factor 2, output rows 3 to 6 give start 1 and end 4, that is input rows 1 to 3.
  const T4<int32_t> end = o.OuterEndCoord().DivCeil(factor);
  const Roi tile(start, T4<uint32_t>(o.size.n, static_cast<uint32_t>(end.h - start.h),
                                     static_cast<uint32_t>(end.w - start.w), o.size.c));
  std::vector<Roi> rois;
  if (mode == 0) {
    // Neighbouring output pixels come from different inputs, and each input gets the same region.
    // Factors 2 and 3 give six equal entries ahead of the output.
    rois.assign(static_cast<size_t>(factor.h) * factor.w, tile);
  } else if (mode == 1) {
    rois.push_back(tile);
  } else {
    QXDK_UNREACHABLE("invalid composite mode");
  }
  rois.push_back(o);
  return rois;
}

std::vector<Roi> CompositeInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of CompositeInst");
}

}  // namespace qxdk
