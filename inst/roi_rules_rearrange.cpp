// ROI inference of the instructions that pad, slice, warp or rearrange their input: PadInst,
// SliceFillInst, WarpingInst, ShuffleInst, TransposeInst, SpaceToBatchInst and BatchToSpaceInst
// (math rules, the touching rules of pad, slice fill and warping, the slice fill's tensor ROI and
// restriction text), the touching and forward rules of BorderInterpolateInst and the pad's axis
// queries.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/region_order.h"
#include "common/report.h"
#include "inst/roi_inference.h"
#include "inst/roi_insts.h"
#include "inst/roi_rule_helpers.h"
#include "inst/shape_insts.h"
#include "march/interface/march_config.h"

namespace qxdk {
namespace {

// Ceiling of a / b for b > 0, toward plus infinity for negative a too.
int64_t CeilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// The T4 division's own report for a zero block.
void CheckBlockDivisor(uint32_t block_h, uint32_t block_w) {
  // The quotient is thrown away, as only the division's check is wanted. Callers run this before
  // they divide by the block factors themselves in plain 64-bit arithmetic.
  if (block_h == 0 || block_w == 0) (void)(T4<uint32_t>(1, 1, 1, 1) / T4<uint32_t>(1, block_h, block_w, 1));
}

}  // namespace

// ---- Pad ----

bool PadInst::IsPaddedOnN() const {
  if (pad_before_.empty()) return false;
  // The lists are searched for the position that belongs to axis 0 (N). A negative result would
  // turn into a huge index through the unsigned cast, so that at() throws instead of reading
  // outside the list.
  const size_t k = static_cast<size_t>(static_cast<uint32_t>(FindIndexInInstIntList(*this, 0)));
  const uint32_t before = pad_before_.at(k);
  const uint32_t after = pad_after_.empty() ? 0 : pad_after_.at(k);
  return before != 0 || after != 0;
}

// Same lookup as for N but for axis 3. Either list may be empty and then counts as zero padding,
// so at() is reached only on a list that has entries.
bool PadInst::IsPaddedOnC() const {
  if (pad_before_.empty() && pad_after_.empty()) return false;
  const size_t k = static_cast<size_t>(static_cast<uint32_t>(FindIndexInInstIntList(*this, 3)));
  const uint32_t before = pad_before_.empty() ? 0 : pad_before_.at(k);
  const uint32_t after = pad_after_.empty() ? 0 : pad_after_.at(k);
  return before != 0 || after != 0;
}

// Moves the output region back by the leading padding and clips it to the root input. With 3
// columns of left padding and an input 20 wide, output columns 0 to 9 become -3 to 6 and are
// clipped to 0 to 6. Regions for the constant and the buffers follow, and the output region comes
// last.
std::vector<Roi> PadInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                               const RoiInferOptions& options) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("has 1 output roi");
  if (GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("has 1 output");
  const uint32_t inputs = GetInputNumber();
  if (pad_mode_ == 0) {
    if (inputs < 1 || inputs > 4) QXDK_INTERNAL_ERROR("const mode has 1~4 input(s)");
  } else if (inputs < 1 || inputs > 3) {
    QXDK_INTERNAL_ERROR("has 1~3  input");
  }
  const Roi& o = output_rois[0];
  // The subtraction runs in 64 bits and is narrowed by FromInt64. Starts may be negative here,
  // where the region begins inside the leading padding; the intersection below removes that part.
  const Roi shifted(T4<int32_t>::FromInt64(static_cast<int64_t>(o.coord.n) - pad_before_.at(0),
                                           static_cast<int64_t>(o.coord.h) - pad_before_.at(1),
                                           static_cast<int64_t>(o.coord.w) - pad_before_.at(2),
                                           static_cast<int64_t>(o.coord.c) - pad_before_.at(3)),
                    o.size);
  const Roi whole = WholeRootRoi(*GetInput(0));
  // With an empty output region or an empty input there is nothing to clip, so the shifted region
  // goes on with its size unchanged.
  Roi x = o.Empty() || whole.Empty() ? shifted : shifted.Intersect(whole);
  if (x.Empty()) {
    // The region lies wholly in the padding on some axis. The edge mode and the first generation
    // still read one row or column of the input there; the edge mode repeats the nearest channel
    // too, so a tile of channels wholly in the channel padding reads that one channel.
    const bool repair =
        pad_mode_ != 0 || (options.march_config != nullptr && !IsSecondGenerationMarch(options.march_config));
    // In constant mode without a march configuration, or on the second generation, a region that
    // reads no input stays empty.
    if (repair) {
      for (uint32_t axis : {1u, 2u, 0u, 3u}) {
        // Only axes that the clipping emptied are repaired; the others keep their extent.
        if (x.size.dim(axis) != 0) continue;
        const int32_t extent = static_cast<int32_t>(whole.size.dim(axis));
        x.size.dim(axis) = 1;
        // The nearest valid index is taken: 0 for a start before the input, extent - 1 for one
        // past it. The inner max keeps the clamp's bounds in order when the extent is 0.
        x.coord.dim(axis) = std::clamp(x.coord.dim(axis), 0, std::max(extent - 1, 0));
      }
    }
  }
  std::vector<Roi> rois{x};
  uint32_t next = 1;
  const T4<uint32_t> block = GetOutput(0)->GetAlignmentDim();
  if (pad_mode_ == 0 && inputs > 1) {
    const Tensor& value = *GetInput(1);
    if (value.GetTensorType() != kTensorLiteral && value.GetTensorType() != kTensorLiteralFeature) {
      QXDK_INTERNAL_ERROR("constant mode input[1] must be literal");
    }
    // The constant is read as one alignment block of the output from the origin, whichever tile is
    // being inferred.
    rois.emplace_back(T4<int32_t>(0, 0, 0, 0), block);
    next = 2;
  }
  for (uint32_t i = next; i < inputs; ++i) {
    if (!GetInput(i)->IsSramBuffer()) QXDK_INTERNAL_ERROR("pad tensor other tensor must be sram buffer");
    // A buffer follows the tile in N, H and C but is two blocks wide whatever the tile's width.
    // The rounding therefore affects only the other axes.
    const T4<uint32_t> buffer = T4<uint32_t>(o.size.n, o.size.h, 2 * block.w, o.size.c).AlignCeil(block);
    rois.emplace_back(T4<int32_t>(0, 0, 0, 0), buffer);
  }
  if (rois.size() != inputs) QXDK_INTERNAL_ERROR();
  // The output region has to stay the last entry, since the touching rule reads and changes it
  // through back(). The count check above runs before it is added and so covers inputs only.
  rois.push_back(o);
  return rois;
}

// Starts from the math regions, stretches the output over the left padding, lowers the input start
// to its alignment if asked, and then applies the Q7A width rule, which may infer everything a
// second time.
std::vector<Roi> PadInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                   const RoiInferOptions& options) const {
  const size_t k = static_cast<size_t>(static_cast<uint32_t>(FindIndexInInstIntList(*this, 2)));
  // An output region that starts inside the left padding is written from column 0.
  const auto stretch_left = [&](std::vector<Roi>& r) {
    Roi& l = r.back();
    if (static_cast<int64_t>(l.coord.w) < static_cast<int64_t>(pad_before_.at(k))) {
      // The end of the region stays where it is: with 8 columns of padding, a start of 3 and a
      // width of 10 become 0 and 13. A negative start would wrap in the unsigned cast below. The
      // added columns are all padding, so the input region is left alone.
      QXDK_ASSERT(l.coord.w >= 0);
      l.size.w += static_cast<uint32_t>(l.coord.w);
      l.coord.w = 0;
    }
  };
  std::vector<Roi> rois = InferAllRoisBackward(output_rois, options);
  stretch_left(rois);
  if (options.align_touching && !rois[0].Empty()) AlignWStartDown(rois[0], GetInput()->GetMinAlignment().w);
  if (options.march_config != nullptr && options.march_config->march == kMarchQ7A) {
    // The Q7A pad unit cannot write a tile whose last 1 to 4 columns come from the right padding
    // alone; such a tile is widened by 5 columns, within the output.
    const Tensor& out = *GetOutput(0);
    Roi l = rois.back();
    // f counts the output columns that come from the right padding: valid output width less valid
    // input width, less the left padding if the tile reads from the input's first column. For 20
    // output columns, 14 input columns and a left padding of 4, f is 2.
    int64_t f = ValidWidth(l, out) - ValidWidth(rois[0], *GetInput(0));
    if (rois[0].coord.w <= 0) f -= pad_before_.at(2);
    if (f > 0 && f <= 4) {
      // The f padding columns are replaced by 5. In the example above the width goes from 20 to 20
      // - 2 + 5 = 23.
      const int64_t width = static_cast<int64_t>(l.size.w) - f + 5;
      l.size.w = static_cast<uint32_t>(std::min<int64_t>(width, out.GetParentOrSelf()->GetRealDim().w));
      rois = InferAllRoisBackward({l}, options);
      stretch_left(rois);
    }
  }
  return rois;
}

std::vector<Roi> PadInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of PadInst");
}

// ---- Slice fill ----

std::vector<Roi> SliceFillInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  // Finds which steps of the output slice fall inside the requested region and reads the input
  // positions of the same step numbers. An empty request is refused, whereas a request that misses
  // the slice yields an empty input region.
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  if (o.Empty()) QXDK_INTERNAL_ERROR();
  const Roi window(output_begin_, (output_end_ - output_begin_).ToUnsigned());
  // An empty window keeps the requested start with size 0, so that first equals last on each axis
  // below and no input is read.
  const Roi x = window.Empty() ? Roi(o.coord, T4<uint32_t>()) : o.Intersect(window);
  const T4<int32_t>& os = output_step_;
  // The steps divide below, so a zero on any axis has to be caught first.
  if (os.n == 0 || os.h == 0 || os.w == 0 || os.c == 0) QXDK_INTERNAL_ERROR();
  int64_t coord[4], size[4];
  for (uint32_t a = 0; a < 4; ++a) {
    // The written output positions output_begin_ + k * output_step_, first <= k < last, lie in x.
    const int64_t begin = output_begin_.dim(a);
    // With output begin 2 and step 3, region 4 to 11 gives first = 1 and last = 4, the written
    // positions being 5, 8 and 11. With input begin 10 and step 2 the input starts at 12 and has
    // size 2 * 2 + 1 = 5, covering 12, 14 and 16.
    const int64_t first = CeilDiv(x.coord.dim(a) - begin, os.dim(a));
    const int64_t last = CeilDiv(x.coord.dim(a) + static_cast<int64_t>(x.size.dim(a)) - begin, os.dim(a));
    coord[a] = begin_.dim(a) + first * step_.dim(a);
    // An axis without a written position needs no input there.
    size[a] = last > first ? step_.dim(a) * (last - first - 1) + 1 : 0;
  }
  const Roi in = MakeRoi(coord[0], coord[1], coord[2], coord[3], size[0], size[1], size[2], size[3]);
  if (GetInputNumber() == 1) return {in, o};
  // The second input is read over exactly the output region, unshifted.
  if (GetInputNumber() == 2) return {in, o, o};
  QXDK_UNREACHABLE("slice_fill has max 2 inputs");
}

std::vector<Roi> SliceFillInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                         const RoiInferOptions& options) const {
  std::vector<Roi> rois = InferAllRoisBackward(output_rois, options);
  // This is a reference into the list, so each adjustment below changes the returned input region.
  // The output region stays as inferred.
  Roi& in = rois[0];
  if (in.Empty() && IsFirstGenerationMarch(options.march_config)) {
    // The first generation cannot run a copy that reads nothing: it reads one element.
    in = Roi(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 1, 1, 1));
  }
  const T4<int32_t> ones(1, 1, 1, 1);
  // The start may move down only when both steps are 1. With a larger step, a lowered start could
  // land on a column the slice does not visit.
  if (options.align_touching && step_ == ones && output_step_ == ones) {
    AlignWStartDown(in, GetInput(0)->GetMinAlignment().w);
  }
  const T4<uint32_t> block = GetInput(0)->GetAlignmentDim();
  in = in.AlignOutward(T4<uint32_t>(1, 1, 1, block.c));
  // Rounding the channels outward can pass the end of the input: 20 channels in blocks of 16
  // become 32 and are cut back to 20 here.
  if (!in.Empty()) in = in.Intersect(WholeRootRoi(*GetInput(0)));
  return rois;
}

std::vector<Roi> SliceFillInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of SliceFillInst");
}

// Slices are given in root coordinates, so the tensor's region is moved there by its root offset,
// restricted to the slice, and converted back by RoiFromParent at the end.
Roi SliceFillInst::GetInputRoiForTensor(const Tensor* tensor) const {
  Roi d = Inst::GetInputRoiForTensor(tensor);
  d.coord = d.coord + tensor->root_offset;
  Roi result;
  if (tensor == GetInput(0)) {
    T4<uint32_t> end = end_.ToUnsigned();
    T4<uint32_t> step = step_.ToUnsigned();
    result = StridedSliceRoi(d, begin_.ToUnsigned(), end, step);
  } else if (tensor == GetOutput(0)) {
    T4<uint32_t> end = output_end_.ToUnsigned();
    T4<uint32_t> step = output_step_.ToUnsigned();
    const Roi restricted = StridedSliceRoi(d, output_begin_.ToUnsigned(), end, step);
    // If the slice leaves nothing of the output's region, the unrestricted region is used. The
    // input branch has no such fallback and passes an empty result on.
    result = restricted.Empty() ? d : restricted;
  } else {
    QXDK_UNREACHABLE("");
  }
  return tensor->RoiFromParent(result);
}

std::string SliceFillInst::DescribeRestrictions() const {
  std::ostringstream text;
  text << "in begin = " << begin_.ToShapeString() << "\n"
       << "in end = " << end_.ToShapeString() << "\n"
       << "in step = " << step_.ToShapeString() << "\n"
       << "out begin = " << output_begin_.ToShapeString() << "\n"
       << "out end = " << output_end_.ToShapeString() << "\n"
       << "out step = " << output_step_.ToShapeString() << "\n"
       << "work mode = " << work_mode_ << "\n";
  return text.str();
}

// ---- Warping ----

std::vector<Roi> WarpingInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR();
  const Roi& o = output_rois[0];
  // The names stand for root extents: g for the coordinate grid, f for the image and q for the
  // output. They have to satisfy q.c = (g.c / 2) * f.c, which the checks below enforce.
  const T4<uint32_t>& g = GetInput(1)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t>& f = GetInput(0)->GetParentOrSelf()->GetRealDim();
  const T4<uint32_t>& q = GetOutput(0)->GetParentOrSelf()->GetRealDim();
  // Each of the g.c / 2 coordinate pairs of the grid produces f.c output channels.
  if (g.c == 0 || g.c % 2 != 0) QXDK_INTERNAL_ERROR();
  const uint32_t pairs = g.c / 2;
  if (q.c % pairs != 0) QXDK_INTERNAL_ERROR();
  if (q.c / pairs != f.c) QXDK_INTERNAL_ERROR();
  const int64_t cf = f.c;
  // v and u are the first and last coordinate pair the region needs. With 3 image channels, output
  // channels 4 and 5 both belong to pair 1 and read image channels 1 and 2. Channels 2 and 3 span
  // pairs 0 and 1, so all the image channels are read.
  const int64_t v = o.coord.c / cf;
  const int64_t u = (o.coord.c + static_cast<int64_t>(o.size.c) - 1) / cf;
  const int64_t c0 = v == u ? o.coord.c % cf : 0;
  const int64_t csize = v == u ? o.size.c : cf;
  // A displacement can point anywhere in the image: every row and column is read.
  const Roi image = MakeRoi(o.coord.n, 0, 0, c0, o.size.n, f.h, f.w, csize);
  // A grid with a single batch serves every output batch, so its batch 0 is read whatever the
  // output's N range is.
  const int64_t grid_n = g.n == 1 ? 0 : o.coord.n;
  const int64_t grid_dn = g.n == 1 ? 1 : o.size.n;
  // The grid is read from an even pair, which makes its first channel a multiple of 4. For v = u =
  // 3 this gives even_v = 2, so channels 4 to 7 are read although pair 3 itself is only 6 and 7.
  const int64_t even_v = v - v % 2;
  const int64_t pair_c = 2 * even_v;
  const int64_t pair_size = 2 * (u - even_v) + 2;
  Roi grid;
  if (warping_mode_ == 3) {
    // In this mode the grid has two rows and columns per output step, and the region ends on the
    // last one needed: output rows 4 to 6 read grid rows 8 to 12, a size of 2 * 3 - 1 = 5.
    grid = MakeRoi(grid_n, 2 * static_cast<int64_t>(o.coord.h), 2 * static_cast<int64_t>(o.coord.w), pair_c, grid_dn,
                   2 * static_cast<int64_t>(o.size.h) - 1, 2 * static_cast<int64_t>(o.size.w) - 1, pair_size);
  } else {
    grid = MakeRoi(grid_n, o.coord.h, o.coord.w, pair_c, grid_dn, o.size.h, o.size.w, pair_size);
  }
  return {image, grid, o};
}

// Moves the start of a far tile down without moving its end, then infers all regions from the
// moved tile so that the grid region matches the enlarged output.
std::vector<Roi> WarpingInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                       const RoiInferOptions& options) const {
  if (output_rois.size() != 1) QXDK_INTERNAL_ERROR("warp has one output only");
  const Roi& o = output_rois[0];
  Roi moved = o;
  // The warping unit addresses output rows and columns with 9 bits: a tile starting at 512 or
  // later starts at the last block boundary below 512 instead.
  if (o.coord.h >= 512 || o.coord.w >= 512) {
    const T4<uint32_t> block = GetOutput(0)->GetAlignmentDim();
    if (o.coord.h >= 512) {
      // With blocks of 16 rows, 511 rounds down to 496. A tile at row 600 with 10 rows then
      // becomes 496 with 114 rows and still ends at 610.
      moved.coord.h = AlignFloor<int32_t>(511, block.h);
      moved.size.h = o.size.h + static_cast<uint32_t>(o.coord.h - moved.coord.h);
    }
    if (o.coord.w >= 512) {
      moved.coord.w = AlignFloor<int32_t>(511, block.w);
      moved.size.w = o.size.w + static_cast<uint32_t>(o.coord.w - moved.coord.w);
    }
  }
  return InferAllRoisBackward({moved}, options);
}

std::vector<Roi> WarpingInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of WarpingInst");
}

// ---- Border interpolation ----

std::vector<Roi> BorderInterpolateInst::InferTouchingRoiBackward(const std::vector<Roi>& output_rois,
                                                                 const RoiInferOptions& options) const {
  std::vector<Roi> rois = InferAllRoisBackward(output_rois, options);
  Roi& l = rois.back();
  // The width and start are saved before the left stretch changes them. Their sum is the tile's
  // end, which that stretch does not move, so the remainder on the right can be computed from the
  // saved values.
  const int64_t a = l.size.w;
  const int64_t b = l.coord.w;
  const int64_t width = GetOutput(0)->GetParentOrSelf()->GetRealDim().w;
  // A tile that leaves fewer columns than a border on either side takes those columns as well.
  if (b < static_cast<int64_t>(values.at(0))) {
    QXDK_ASSERT(b >= 0);
    l.size.w += static_cast<uint32_t>(b);
    l.coord.w = 0;
  }
  const int64_t c = width - (a + b);
  if (c < 0) QXDK_INTERNAL_ERROR();
  // For an output 100 wide with borders of 4, a tile at 2 with 95 columns first becomes 0 with 97.
  // The 3 columns left are fewer than 4, so it ends up with all 100.
  if (c < static_cast<int64_t>(values.at(2))) l.size.w += static_cast<uint32_t>(c);
  return rois;
}

std::vector<Roi> BorderInterpolateInst::InferMathRoiForward(const std::vector<Roi>&, const RoiInferOptions&) const {
  QXDK_NOT_IMPLEMENTED("forward ROI inference of BorderInterpolateInst");
}

// ---- Shuffle ----

std::vector<Roi> ShuffleInst::InferMathRoiBackward(const std::vector<Roi>& output_rois, const RoiInferOptions&) const {
  if (output_rois.size() != GetOutputNumber()) QXDK_INTERNAL_ERROR("Invalid number of output ROI");
  const Roi& o = output_rois.at(0);
  // The seven-input form returns eight regions in operand order with the output last. The first
  // three inputs follow the tile, while the other four are fixed tables read from the origin.
  if (GetInputNumber() == 7) {
    Roi widened = o;
    // Only the channel count changes and the start stays: 20 channels round up to 32 and give 128.
    widened.size.c = AlignCeil<uint32_t>(o.size.c, 16) * 4;
    const T4<int32_t> zero(0, 0, 0, 0);
    return {o,
            widened,
            widened,
            Roi(zero, T4<uint32_t>(64, 1, 1, 16)),
            Roi(zero, T4<uint32_t>(64, 1, 1, 1)),
            Roi(zero, T4<uint32_t>(8, 1, 1, 32)),
            Roi(zero, T4<uint32_t>(8, 1, 1, 1)),
            o};
  }
  if (GetInputNumber() != 1) {
    QXDK_INTERNAL_ERROR("To transform the non-4C-grained shuffle, the input number should be 7");
  }
  if (!(GetInput(0)->GetParentOrSelf()->GetRealDim() == GetOutput(0)->GetParentOrSelf()->GetRealDim())) {
    QXDK_INTERNAL_ERROR("Invalid input and output real dim, they should be the same");
  }
  const int64_t o_begin = o.coord.c;
  const int64_t o_end = o_begin + o.size.c;
  int64_t v = 0;
  int64_t wmin = std::numeric_limits<int32_t>::max();
  int64_t u = o.size.c;
  // The ranges are inclusive input channels laid end to end to form the output. v is the output
  // channel at which the current range begins and a the one just after it; ranges that end before
  // the region are skipped.
  for (const auto& [first, last] : channel_ranges_) {
    if (v >= o_end) break;
    const int64_t a = v + last - first + 1;
    if (a > o_begin) {
      const int64_t s = std::max(v, o_begin);
      const int64_t e = std::min(a, o_end);
      if (s >= e) QXDK_INTERNAL_ERROR("Invalid shuffle range");
      // p and q are the first and last input channels behind output channels s to e - 1. For a
      // first range of 8 to 11 and a region starting at 2, s = 2 and e = 4 give 10 and 11.
      const int64_t p = first + s - v;
      const int64_t q = first + e - v - 1;
      wmin = std::min(wmin, p);
      u = std::max(q, u + wmin - 1) - wmin + 1;
    }
    v = a;
  }
  return {MakeRoi(o.coord.n, o.coord.h, o.coord.w, wmin, o.size.n, o.size.h, o.size.w, u), o};
}

// ---- Transpose ----

std::vector<Roi> TransposeInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                     const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  // perm_ takes precedence, and perm_vector_ is used only when it is empty.
  const std::vector<uint32_t>& perm = perm_.empty() ? perm_vector_ : perm_;
  if (perm.empty()) QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
  if (perm.size() > 4) QXDK_INTERNAL_ERROR();
  Roi in;
  for (uint32_t i = 0; i < perm.size(); ++i) {
    if (perm[i] > 3) QXDK_INTERNAL_ERROR();
    // Entry i names the input axis that output axis i is taken from, so the region is scattered
    // back through it. With 0, 3, 1, 2 the output's H range becomes the input's C range.
    in.coord.dim(perm[i]) = o.coord.dim(i);
    in.size.dim(perm[i]) = o.size.dim(i);
  }
  std::vector<Roi> rois{in};
  if (buffer_mode_ == 1) {
    // The buffer is sized from the number of input layout blocks the region covers, partial blocks
    // counting as whole. Its width is 16 per block, rounded up to 32 and halved: 3 blocks give 48,
    // then 64, then 32.
    const T4<uint32_t> q = in.size.DivCeil(GetLayoutBlockShape(GetInput(0)->GetLayout()));
    rois.emplace_back(T4<int32_t>(0, 0, 0, 0),
                      T4<uint32_t>(q.n, 4 * q.h, AlignCeil<uint32_t>(16 * q.w, 32) / 2, 8 * q.c));
  } else if (buffer_mode_ == 2) {
    // This mode needs a buffer of fixed size, independent of the tile.
    rois.emplace_back(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(1, 2, 16, 2));
  }
  rois.push_back(o);
  return rois;
}

// ---- Space and batch reordering ----

namespace {
// Both reordering rules depend on these checks: the last batch is found from size - 1, and their
// plain integer divisions round toward zero, which equals the floor only for coordinates that are
// not negative.
void CheckReorderingRoi(const Roi& o, const char* size_message, const char* coord_message) {
  if (o.Empty()) QXDK_INTERNAL_ERROR(size_message);
  if (o.coord.n < 0 || o.coord.h < 0 || o.coord.w < 0 || o.coord.c < 0) QXDK_INTERNAL_ERROR(coord_message);
}
}  // namespace

// Each input batch yields bh * bw output batches, so N is divided while H and W are multiplied.
// With 2 x 2 blocks, output batches 3 to 5 come from input batches 0 and 1.
std::vector<Roi> SpaceToBatchInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                        const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  CheckReorderingRoi(o, "space_to_batch ROI size is 0", "space_to_batch ROI coordinate is negative");
  CheckBlockDivisor(block_h_, block_w_);
  const int64_t bh = block_h_, bw = block_w_;
  const int64_t first_n = o.coord.n / (bh * bw);
  const int64_t last_n = (o.coord.n + static_cast<int64_t>(o.size.n) - 1) / (bh * bw);
  const Roi in = MakeRoi(first_n, bh * o.coord.h, bw * o.coord.w, o.coord.c, last_n - first_n + 1, bh * o.size.h,
                         bw * o.size.w, o.size.c);
  return {in, o};
}

// The inverse mapping: one output batch gathers bh * bw input batches, so with 2 x 2 blocks output
// batch 1 reads input batches 4 to 7.
std::vector<Roi> BatchToSpaceInst::InferMathRoiBackward(const std::vector<Roi>& output_rois,
                                                        const RoiInferOptions&) const {
  const Roi& o = output_rois.at(0);
  CheckReorderingRoi(o, "batch_to_space ROI size is 0", "batch_to_space ROI coordinate is negative");
  CheckBlockDivisor(block_h_, block_w_);
  const int64_t bh = block_h_, bw = block_w_;
  const int64_t h0 = o.coord.h / bh, w0 = o.coord.w / bw;
  // The end is rounded up so that a partly covered block is still read. For a block height of 2,
  // output rows 3 to 6 start at input row 1 and end before CeilDiv(7, 2) = 4, which makes 3 rows.
  const Roi in = MakeRoi(bh * bw * o.coord.n, h0, w0, o.coord.c, bh * bw * o.size.n,
                         CeilDiv(o.coord.h + static_cast<int64_t>(o.size.h), bh) - h0,
                         CeilDiv(o.coord.w + static_cast<int64_t>(o.size.w), bw) - w0, o.size.c);
  return {in, o};
}

}  // namespace qxdk
