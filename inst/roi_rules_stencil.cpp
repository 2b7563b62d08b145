// ROI inference of the transposed convolution, the correlation, the border interpolation and the
// gradient conversion: DeconvInst, CorrelationInst, BorderInterpolateInst and ConvertGradientInst.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"

namespace qxdk {
namespace {

const T4<int32_t> kOrigin(0, 0, 0, 0);

// `inner` lies within `outer` in every axis; empty regions never do.
bool LiesWithin(const Roi& inner, const Roi& outer) {
  if (inner.Empty()) return false;
  const T4<int32_t> inner_end = inner.OuterEndCoord();
  const T4<int32_t> outer_end = outer.OuterEndCoord();
  for (uint32_t d = 0; d < 4; ++d) {
    if (inner.coord.dim(d) < outer.coord.dim(d) || inner_end.dim(d) > outer_end.dim(d)) return false;
  }
  return true;
}

// Takes the region by value, so the caller's copy stays put. Only the position changes, and it may
// become negative; callers either clip the result or compare it with a larger region.
Roi MovedHw(Roi roi, int32_t dh, int32_t dw) {
  roi.coord.h += dh;
  roi.coord.w += dw;
  return roi;
}

// An empty r is dropped before the union, so its position cannot stretch the result. Only r is
// tested; an empty u still goes through Union.
Roi UniteNonEmpty(const Roi& u, const Roi& r) {
  if (r.Empty()) return u;
  return u.Union(r);
}

}  // namespace

// ---- DeconvInst ----

std::vector<Roi> DeconvInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  // A transposed convolution is never split: its output ROI is the whole output.
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  if (!(o == WholeRootRoi(*GetOutput()))) QXDK_INTERNAL_ERROR();
  // The input extent less one, from the output extent.
  const int64_t last_h = (2 * static_cast<int64_t>(padding[0]) + o.size.h - kernel[0] - output_padding[0]) /
                         static_cast<int64_t>(stride[0]);
  // This inverts the transposed size formula. With kernel 4, stride 2, padding 1, no output
  // padding and an output of 8, it gives (2 + 8 - 4) / 2 = 3, so the input must be 4 wide. Going
  // forward again, (4 - 1) * 2 - 2 + 4 returns 8.
  const int64_t last_w = (2 * static_cast<int64_t>(padding[1]) + o.size.w - kernel[1] - output_padding[1]) /
                         static_cast<int64_t>(stride[1]);
  const Tensor* weight = inputs.at(1).get();
  // The weight's C is the channel count of one group, so the feature ROI later needs e *
  // group_number channels. The root weight may hold more channels, but only a whole multiple of e.
  const uint32_t e = weight->GetRealDim().c;
  if (e == 0 || weight->GetParentOrSelf()->GetRealDim().c % e != 0) QXDK_INTERNAL_ERROR();
  const T4<uint32_t> feature = GetInput(0)->GetParentOrSelf()->GetRealDim();
  // The extent derived from the output must agree with the root feature, because the ROI below
  // takes its height and width from the root and not from the formula.
  if (static_cast<int64_t>(feature.h) != last_h + 1 || static_cast<int64_t>(feature.w) != last_w + 1) {
    QXDK_INTERNAL_ERROR();
  }
  const Tensor* bias = inputs.at(2).get();
  if (!bias->IsBias()) QXDK_INTERNAL_ERROR();
  // The list is positional: feature, weight, bias, an optional fourth input, then the output. The
  // feature follows the output only in batch and is read whole in height and width. The channel
  // product is formed in 64 bits, so that the checked cast sees the true value before it is
  // narrowed.
  std::vector<Roi> rois{Roi(T4<int32_t>(o.coord.n, 0, 0, 0),
                            T4<uint32_t>(o.size.n, feature.h, feature.w,
                                         CheckedCast<uint32_t, uint64_t>(static_cast<uint64_t>(e) * group_number))),
                        WholeRootRoi(*weight), WholeTensorRoi(*bias)};
  // A feature given as fourth input has the same region as the output, and it must go in before
  // the output to keep its position.
  if (GetInputNumber() > 3 && GetInput(3)->IsFeature()) rois.push_back(o);
  rois.push_back(o);
  return rois;
}

std::vector<Roi> DeconvInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("deconv infer math roi forward");
}

// ---- CorrelationInst ----

std::vector<Roi> CorrelationInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions&) const {
  if (output_rois.size() != 1 || output_rois[0].Empty()) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  // Everything is widened to signed 64 bits because the starts below subtract padding and
  // displacement and can pass below zero, which unsigned arithmetic would wrap.
  const int64_t k = kernel_size, d = max_displacement, s1 = stride1, s2 = stride2, p = pad_size;
  const int64_t dh = o.size.h, dw = o.size.w;
  const T4<uint32_t> root = GetInput(0)->GetParentOrSelf()->GetRealDim();
  const uint32_t ci = root.c;
  std::vector<Roi> rois;
  // Both modes end with this call, so the output region comes after all input regions, twice when
  // repeat_output_roi is set.
  auto push_output = [&] {
    rois.push_back(o);
    if (repeat_output_roi) rois.push_back(o);
  };

  // Mode 2 builds its own list and returns early. The first image needs one window of k rows per
  // output row, stepped by s1: with k = 3, s1 = 2 and output rows 4 to 7, it starts at row 8 and
  // spans 3 + 2 * 3 = 9 rows.
  if (mode == 2) {
    rois.emplace_back(T4<int32_t>::FromInt64(o.coord.n, s1 * o.coord.h, s1 * o.coord.w, 0),
                      T4<uint32_t>::FromInt64(o.size.n, k + s1 * (dh - 1), k + s1 * (dw - 1), ci));
    // Output channel i stands for one displacement of the second image.
    if (s2 == 0) QXDK_INTERNAL_ERROR();
    const int64_t a = d / s2;
    // The extremes start inverted so that the first channel sets all four. The output was checked
    // for emptiness above; without a pass of the loop the differences taken below would be
    // meaningless.
    int64_t xmin = INT64_MAX, xmax = INT64_MIN, ymin = INT64_MAX, ymax = INT64_MIN;
    for (int64_t i = o.coord.c; i < o.coord.c + static_cast<int64_t>(o.size.c); ++i) {
      // Channels run along x first, then y, with 2a + 1 steps on each axis. For d = 4 and s2 = 2,
      // a is 2, and channel 7 gives dx = (7 % 5 - 2) * 2 = 0 and dy = (7 / 5 - 2) * 2 = -2.
      const int64_t dx = (i % (2 * a + 1) - a) * s2;
      const int64_t dy = (i / (2 * a + 1) - a) * s2;
      xmin = std::min(xmin, dx);
      xmax = std::max(xmax, dx);
      ymin = std::min(ymin, dy);
      ymax = std::max(ymax, dy);
    }
    // The second image is read over the bounding box of the chosen displacements. In the same
    // setting, channels 4 and 5 have dx 4 and -4 and dy -4 and -2, so two channels already add 8
    // columns and 2 rows. Adding d keeps the start from going negative for a non-negative output
    // position, since a * s2 never exceeds d.
    const Roi r1(
        T4<int32_t>::FromInt64(o.coord.n, d + s1 * o.coord.h + ymin, d + s1 * o.coord.w + xmin, 0),
        T4<uint32_t>::FromInt64(o.size.n, k + s1 * (dh - 1) + (ymax - ymin), k + s1 * (dw - 1) + (xmax - xmin), ci));
    rois.push_back(r1);
    // These buffers are addressed from their own origin, so only their sizes follow the output.
    // Their order is positional, and the last four exist only for windows larger than one element.
    if (extra_aux_rois) {
      rois.emplace_back(kOrigin, r1.size);
      if (k > 1) {
        const T4<uint32_t> window = T4<uint32_t>::FromInt64(o.size.n, k + dh - 1, k + dw - 1, 1);
        rois.emplace_back(kOrigin, window);
        rois.emplace_back(kOrigin, T4<uint32_t>(o.size.n, o.size.h, o.size.w, 1));
        rois.emplace_back(kOrigin, T4<uint32_t>::FromInt64(o.size.n, dh, dw, k * k));
        rois.emplace_back(kOrigin, window);
      }
    }
    push_output();
    return rois;
  }

  const int64_t eh = k + (dh - 1) * s1;
  const int64_t ew = k + (dw - 1) * s1;
  const Roi padded(kOrigin, T4<uint32_t>::FromInt64(root.n, root.h + 2 * p, root.w + 2 * p, root.c));
  // This start is in coordinates of the unpadded input and may be as low as -p. Moving it by p
  // gives coordinates of the padded image, where the containment check is made.
  const Roi ra(T4<int32_t>::FromInt64(o.coord.n, d + s1 * o.coord.h - p, d + s1 * o.coord.w - p, 0),
               T4<uint32_t>::FromInt64(o.size.n, eh, ew, ci));
  if (!LiesWithin(MovedHw(ra, static_cast<int32_t>(p), static_cast<int32_t>(p)), padded)) QXDK_INTERNAL_ERROR();
  // The largest displacement that is a multiple of the second stride.
  const int64_t l = s2 == 0 ? 0 : s2 * (d / s2);
  // The second image needs the first one's region widened by l on every side. With d = 5 and s2 =
  // 2, l is 2 * (5 / 2) = 4, so 8 rows and 8 columns are added.
  const Roi rb(T4<int32_t>::FromInt64(o.coord.n, ra.coord.h - l, ra.coord.w - l, 0),
               T4<uint32_t>::FromInt64(o.size.n, eh + 2 * l, ew + 2 * l, ci));
  if (!LiesWithin(MovedHw(rb, static_cast<int32_t>(p), static_cast<int32_t>(p)), padded)) QXDK_INTERNAL_ERROR();
  // A window of one element needs just one input position per output position, so the work region
  // has the output's size even when s1 skips positions. Larger windows keep the full span eh by
  // ew.
  const Roi rx(T4<int32_t>(o.coord.n, 0, 0, 0),
               k == 1 ? T4<uint32_t>(o.size.n, o.size.h, o.size.w, ci) : T4<uint32_t>::FromInt64(o.size.n, eh, ew, ci));
  // One slot can serve several steps of the computation, so each step adds its region and the slot
  // ends up with their union.
  std::array<Roi, 5> slots{};
  auto add = [&](uint32_t slot, const Roi& r) { slots[slot] = UniteNonEmpty(slots[slot], r); };
  if (s1 > 1 || p != d) add(0, rx);
  add(1, rx);
  add(3, Roi(kOrigin, T4<uint32_t>(2, 1, 1, ci)));
  if (is_multiply) {
    add(2, rx);
  } else {
    add(2, rx);
    add(2, rx);
    add(1, rx);
    add(4, Roi(kOrigin, T4<uint32_t>(1, 1, 1, 560)));
  }
  const T4<int32_t> batch(o.coord.n, 0, 0, 0);
  if (k == 1) {
    add(1, Roi(batch, T4<uint32_t>(o.size.n, o.size.h, o.size.w, 1)));
  } else {
    // The window is unrolled into channels, with the input channels first rounded up to 4: k = 3
    // and ci = 6 give 9 * 8 = 72.
    add(1, Roi(batch,
               T4<uint32_t>::FromInt64(o.size.n, dh, dw, k * k * static_cast<int64_t>(AlignCeil<uint32_t>(ci, 4)))));
    add(2, Roi(batch, T4<uint32_t>(o.size.n, o.size.h, o.size.w, 1)));
  }
  rois = {ra, rb};
  // Regions are appended in slot order and not at the mapped index, so the map must list its
  // inputs in that same order. Slots without an entry, or mapped past the last input, are left
  // out.
  for (uint8_t slot = 0; slot < slots.size(); ++slot) {
    const auto it = aux_slot_map.find(slot);
    if (it != aux_slot_map.end() && it->second < GetInputNumber()) rois.push_back(slots[slot]);
  }
  if (rois.size() != GetInputNumber()) QXDK_INTERNAL_ERROR();
  // The padding has no data in the real input, so negative starts and overhangs are cut off here.
  // This has to follow the count check, which pairs every region with an input.
  for (uint32_t i = 0; i < rois.size(); ++i) rois[i] = rois[i].Intersect(WholeRootRoi(*GetInput(i)));
  push_output();
  return rois;
}

std::vector<Roi> CorrelationInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                           const RoiInferOptions& options) const {
  return InferAllRoisBackward(output_rois, options);
}

std::vector<Roi> CorrelationInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("TODO");
}

// ---- BorderInterpolateInst ----

std::vector<Roi> BorderInterpolateInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                             const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  const int32_t l = static_cast<int32_t>(values.at(0));
  const int32_t t = static_cast<int32_t>(values.at(1));
  const uint32_t r = values.at(2);
  const uint32_t b = values.at(3);
  const T4<uint32_t> in = GetInput(0)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t> q = GetOutput()->GetParentOrSelf()->GetRealDim();
  const Roi input_extent(kOrigin, in);
  const int32_t in_h = static_cast<int32_t>(in.h), in_w = static_cast<int32_t>(in.w);

  // The interior of the output maps straight back to the input once the top and left borders are
  // subtracted. The result is empty when the output lies wholly within a border, and the loop
  // below then supplies the reads.
  Roi u = MovedHw(o, -t, -l).ClipToDims(input_extent);
  // Each border reads the rows or columns next to the input's edge; the first border row reads
  // input row 1, the edge row itself is not repeated.
  struct Border {
    Roi region;
    int32_t row_kind;  // 0: h + 1, 1: h - T, 2: I.h - sh - 1
    int32_t col_kind;  // 0: w - L (width kept), 1: column 0, 2: column I.w - 1
  };
  // The four sides come first, then the four corners, all in output coordinates. A corner combines
  // the row rule of its top or bottom side with the column rule of its left or right side.
  const Border borders[] = {
      {Roi(T4<int32_t>(0, 0, l, 0), T4<uint32_t>(in.n, static_cast<uint32_t>(t), in.w, in.c)), 0, 0},
      {Roi(T4<int32_t>(0, t, 0, 0), T4<uint32_t>(in.n, in.h, static_cast<uint32_t>(l), in.c)), 1, 1},
      {Roi(T4<int32_t>(0, t + in_h, l, 0), T4<uint32_t>(in.n, b, in.w, in.c)), 2, 0},
      {Roi(T4<int32_t>(0, t, l + in_w, 0), T4<uint32_t>(in.n, in.h, r, in.c)), 1, 2},
      {Roi(kOrigin, T4<uint32_t>(q.n, static_cast<uint32_t>(t), static_cast<uint32_t>(l), q.c)), 0, 1},
      {Roi(T4<int32_t>(0, t + in_h, 0, 0), T4<uint32_t>(q.n, b, static_cast<uint32_t>(l), q.c)), 2, 1},
      {Roi(T4<int32_t>(0, 0, l + in_w, 0), T4<uint32_t>(q.n, static_cast<uint32_t>(t), r, q.c)), 0, 2},
      {Roi(T4<int32_t>(0, t + in_h, l + in_w, 0), T4<uint32_t>(q.n, b, r, q.c)), 2, 2},
  };
  for (const Border& border : borders) {
    const Roi g = border.region.ClipToDims(o);
    if (g.Empty()) continue;
    Roi read = g;
    // A full top border of two rows, output rows 0 and 1, reads input rows 1 and 2. A full bottom
    // border of two rows on an input of ten rows starts at 10 - 2 - 1 = 7 and reads rows 7 and 8,
    // leaving out edge row 9.
    read.coord.h = border.row_kind == 0   ? g.coord.h + 1
                   : border.row_kind == 1 ? g.coord.h - t
                                          : in_h - static_cast<int32_t>(g.size.h) - 1;
    if (border.col_kind == 0) {
      read.coord.w = g.coord.w - l;
    } else {
      // Unlike the rows, side columns are not mirrored: a left or right border of whatever width
      // needs a single input column.
      read.coord.w = border.col_kind == 1 ? 0 : in_w - 1;
      read.size.w = 1;
    }
    u = UniteNonEmpty(u, read);
  }
  // The right border is produced from whole groups of eight input columns ending at the last
  // column: the group that holds the border's first column and every column after it are read.
  const Roi right = Roi(T4<int32_t>(0, 0, l + in_w, 0), T4<uint32_t>(q.n, q.h, r, q.c)).ClipToDims(o);
  if (!right.Empty() && r % 8 != 0) {
    if (in.w <= 8) QXDK_INTERNAL_ERROR("Optical pyramid input width less than 8");
    // With l = 8, in_w = 20 and r = 4, the border starts at column 28, which aligns down to 24, so
    // input columns 16 to 19 are read. The minimum keeps at least the last column when the border
    // already starts on a multiple of eight. More than eight input columns keep this start
    // positive.
    const int32_t first = std::min(AlignDown(right.coord.w, 8) - l, in_w - 1);
    const Roi columns(T4<int32_t>(right.coord.n, right.coord.h - t, first, right.coord.c),
                      T4<uint32_t>(right.size.n, right.size.h, static_cast<uint32_t>(in_w - first), right.size.c));
    u = UniteNonEmpty(u, columns);
  }
  // The pieces above may carry rows outside the input, for instance where the right border
  // overlaps a corner, so the union is clipped once more.
  const Roi feature = u.ClipToDims(input_extent);
  if (feature.Empty()) QXDK_INTERNAL_ERROR();
  const T4<int32_t> rows(o.coord.n, o.coord.h, 0, o.coord.c);
  // Order matters here: the feature, three inputs read whole, two work buffers that keep the
  // output's rows but have fixed widths of 8 and 16, and the output.
  return {feature,
          WholeTensorRoi(*GetInput(1)),
          WholeTensorRoi(*GetInput(2)),
          WholeTensorRoi(*GetInput(3)),
          Roi(rows, T4<uint32_t>(o.size.n, o.size.h, 8, o.size.c)),
          Roi(rows, T4<uint32_t>(o.size.n, o.size.h, 16, o.size.c)),
          o};
}

// ---- ConvertGradientInst ----

std::vector<Roi> ConvertGradientInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                           const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  if (o.coord.c != 0 || o.size.c != GetOutput()->GetParentOrSelf()->GetRealDim().c) {
    QXDK_INTERNAL_ERROR("The ConvertGradientInst channel should not be split.");
  }
  // Four output columns per input column, produced eight at a time.
  if (o.coord.w % 8 != 0 || o.size.w % 4 != 0) QXDK_INTERNAL_ERROR();
  const Tensor* feature = GetInput(0);
  // The end is expressed in root coordinates, as the output ROI is, so a feature that is a part of
  // a larger tensor has to add its offset.
  const int64_t end = static_cast<int64_t>(feature->GetRealDim().w) + feature->root_offset.w;
  const int64_t first = o.coord.w / 4;
  // Output columns 16 to 31 map to input columns 4 to 7. If the feature ends at 7, only three
  // columns are read, and the work buffer below shrinks with them.
  const int64_t last = std::min(end, first + o.size.w / 4);
  const Roi in0(T4<int32_t>(o.coord.n, o.coord.h, static_cast<int32_t>(first), 0),
                T4<uint32_t>::FromInt64(o.size.n, o.size.h, last - first, feature->GetParentOrSelf()->GetRealDim().c));
  const T4<uint32_t>& s = in0.size;
  // The work buffer lays the channels out along the width, rounded up to 8, and has 4 channels of
  // its own: 4 channels and 3 columns give a width of 8 * 3 = 24.
  const Roi in3(kOrigin, T4<uint32_t>::FromInt64(s.n, s.h, static_cast<int64_t>(AlignCeil<uint32_t>(s.c, 8)) * s.w, 4));
  return {in0, WholeTensorRoi(*GetInput(1)), WholeTensorRoi(*GetInput(2)), in3, o};
}

std::vector<Roi> ConvertGradientInst::InferMathRoiForward(const std::vector<Roi>& input_rois,
                                                          const RoiInferOptions&) const {
  if (!(input_rois.at(1) == WholeTensorRoi(*GetInput(1)))) {
    QXDK_INTERNAL_ERROR(name, ": input 1 is the conv weight, the roi can only be the real-dim");
  }
  const Roi& f = input_rois.at(0);
  if (f.size.c != GetInput(0)->GetRealDim().c) QXDK_INTERNAL_ERROR(name, ": feature should not be split on C");
  // This mirrors the backward rule: input columns 3 to 7 produce output columns 12 to 31. The
  // output always has 8 channels, whatever the feature's count, which is why the feature must be
  // whole in C.
  return {Roi(T4<int32_t>(f.coord.n, f.coord.h, 4 * f.coord.w, 0), T4<uint32_t>(f.size.n, f.size.h, 4 * f.size.w, 8))};
}

}  // namespace qxdk
