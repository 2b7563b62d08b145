// The first generation's pad tensor lowering, constant and edge modes. The output is cut into
// regions along its 8-column block columns: whole block columns of padding or of data are written
// directly, while a block column that holds both (a mixed column) cannot be written in two pieces
// and is assembled in an SRAM buffer first, then copied into place in one piece.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// Rounding to multiples of the block width, on signed values (down toward minus infinity, up
// toward plus infinity), so that a band that lies wholly outside the output stays empty.
int64_t FloorTo(int64_t v, int64_t a) { return (v >= 0 ? v / a : -((-v + a - 1) / a)) * a; }
int64_t CeilTo(int64_t v, int64_t a) { return -FloorTo(-v, a); }

// What both modes read of the PadInst and its tensors.
struct PadFrame {
  PadFrame(const Q7Q7AConfig& m, const PadInst& p) : march(m), pad(p), x(p.inputs.at(0)), y(p.outputs.at(0)) {}

  const Q7Q7AConfig& march;
  const PadInst& pad;
  std::shared_ptr<Tensor> x, y;
  std::shared_ptr<Tensor> literal, s1, s2;  // null when absent
  T4<uint32_t> xr_dims, yr_dims;
  int64_t top = 0, left = 0, bottom = 0, right = 0;
  int64_t bw = 0;
  T4<int32_t> o;                                             // the output view's offset in its root
  T4<uint32_t> dims;                                         // the output view's real extent (N, H, W, C)
  int64_t left_e = 0, top_e = 0, right_e = 0, bottom_e = 0;  // the padding inside the output view
  Roi written;                                               // the output region the PadInst writes (root coordinates)
  Roi rin;                                                   // the region of the input root that region needs

  // A region of the output view, (0, h, w, 0; N, size_h, size_w, C) relative to it, moved into
  // the root's space and clipped to the written region. Sizes are formed signed: a width whose
  // end lies before its begin is 0, a negative height is refused by the unsigned conversion.
  Roi Region(int64_t h, int64_t w, int64_t size_h, int64_t size_w) const {
    const T4<uint32_t> size = T4<int32_t>::FromInt64(dims.n, size_h, std::max<int64_t>(size_w, 0), dims.c).ToUnsigned();
    const T4<int32_t> coord = T4<int32_t>::FromInt64(o.n, o.h + h, o.w + w, o.c);
    return Roi(coord, size).ClipToDims(written);
  }
  // Whether a region starts on a block column of the output view.
  bool OnBlock(const Roi& r) const { return (static_cast<int64_t>(r.coord.w) - o.w) % bw == 0; }
  // A coordinate of the output root in the input root's space.
  T4<int32_t> ToInput(const T4<int32_t>& c) const { return T4<int32_t>::FromInt64(c.n, c.h - top, c.w - left, c.c); }
};

Roi MakeRoi(int64_t n, int64_t h, int64_t w, int64_t c, const T4<uint32_t>& size) {
  return Roi(T4<int32_t>::FromInt64(n, h, w, c), size);
}

T4<uint32_t> Size(int64_t n, int64_t h, int64_t w, int64_t c) {
  return T4<int32_t>::FromInt64(n, h, w, c).ToUnsigned();
}

void Append(InstList& list, InstList more) { list.insert(list.end(), more.begin(), more.end()); }

// The literal fill of a copy of `region` (the fill rewrites the region it is given).
InstList Fill(const PadFrame& f, const std::string& name, const std::shared_ptr<Tensor>& target, Roi region) {
  return FillRegionFromLiteral(f.march, f.literal, name, target, region);
}

InstList LowerConstantPad(const PadFrame& f) {
  const Q7Q7AConfig& m = f.march;
  const std::string& suffix = f.pad.name;
  const int64_t H = f.dims.h, W = f.dims.w, bw = f.bw;
  const int64_t hm = H - f.top_e - f.bottom_e;
  const int64_t data_end = W - f.right_e;
  const Roi tp = f.Region(0, 0, f.top_e, W);
  const Roi bp = f.Region(H - f.bottom_e, 0, f.bottom_e, W);
  // A view that lies in the left padding alone, as the part of a wide pad's output that a tile
  // reads can, is padding to its end, however wide it is: no column of it holds data.
  const bool padding_only = f.left_e >= W;
  const Roi lp = f.Region(f.top_e, 0, hm, padding_only ? W : FloorTo(f.left_e, bw));
  const Roi none{};
  const Roi lm =
      padding_only ? none : f.Region(f.top_e, FloorTo(f.left_e, bw), hm, CeilTo(f.left_e, bw) - FloorTo(f.left_e, bw));
  const Roi a =
      padding_only ? none : f.Region(f.top_e, CeilTo(f.left_e, bw), hm, FloorTo(data_end, bw) - CeilTo(f.left_e, bw));
  const Roi rm =
      padding_only ? none : f.Region(f.top_e, FloorTo(data_end, bw), hm, CeilTo(data_end, bw) - FloorTo(data_end, bw));
  const Roi rp = padding_only ? none : f.Region(f.top_e, CeilTo(data_end, bw), hm, W - CeilTo(data_end, bw));
  const bool zero = f.pad.pad_value_ == 0;

  InstList result;
  bool lm_written = false;
  if (!rm.Empty()) {
    if (!f.OnBlock(rm)) QXDK_INTERNAL_ERROR("child (rm) coord must be aligned");
    const int64_t r = std::min<int64_t>(rm.size.w, f.left + f.xr_dims.w - rm.coord.w);
    if (r >= bw) QXDK_INTERNAL_ERROR("real data w size in rm should < block_w");
    const bool coincides = !lm.Empty() && rm.coord == lm.coord;
    // With padding of its own on the right, the column is the data followed by the value: the
    // data is shifted to the end of the first block of S2, whose second block holds the value.
    const auto merge_in_buffers = [&] {
      const Roi& x = f.rin;
      const T4<uint32_t> data = Size(x.size.n, x.size.h, std::min<int64_t>(x.size.w, r), x.size.c);
      result.push_back(CopyRegionBySliceFill(
          m, "STEP2_FILL_RM_of_" + suffix, f.x, f.s1,
          MakeRoi(x.coord.n, x.coord.h, std::max<int64_t>(0, rm.coord.w - f.left), x.coord.c, data),
          MakeRoi(0, 0, bw, 0, data)));
      const int64_t s = f.left <= rm.coord.w ? r : rm.coord.w - f.left + r;
      const T4<uint32_t> column = Size(rm.size.n, rm.size.h, bw, rm.size.c);
      result.push_back(CopyRegionBySliceFill(m, "STEP3_FILL_RM_of_" + suffix, f.s1, f.s2, MakeRoi(0, 0, s, 0, column),
                                             MakeRoi(0, 0, 0, 0, column)));
      Append(result, Fill(f, "STEP4_FILL_RM_of_" + suffix, f.s2, MakeRoi(0, 0, bw, 0, rm.size)));
      result.push_back(
          CopyRegionBySliceFill(m, "STEP5_FILL_RM_of_" + suffix, f.s2, f.y, MakeRoi(0, 0, bw - r, 0, rm.size), rm));
    };
    // Only the right padding this view reaches shares the column: a view that ends inside the data
    // (a tile of the pad's output short of its end) has none, whatever the whole pad has.
    if (coincides) {
      // The one mixed column holds the left padding, the data and the right padding. With
      // value 0 or no right padding the left column's merge writes it (below).
      if (!zero && f.right_e != 0) {
        if (f.s1 == nullptr || f.s2 == nullptr) QXDK_INTERNAL_ERROR("need 2 sram buffers");
        Append(result, Fill(f, "STEP1_FILL_RM_of_" + suffix, f.s1,
                            MakeRoi(0, 0, 0, 0, Size(rm.size.n, rm.size.h, bw, rm.size.c))));
        merge_in_buffers();
        lm_written = true;
      }
    } else if (zero || f.right_e == 0) {
      // Only the data: with value 0 the padding that shares the column is not written.
      const T4<uint32_t> data = Size(rm.size.n, rm.size.h, r, rm.size.c);
      const T4<int32_t> from = f.ToInput(rm.coord);
      result.push_back(
          CopyRegionBySliceFill(m, "FILL_RM_of_" + suffix, f.x, f.y, Roi(from, data), Roi(rm.coord, data)));
    } else {
      if (f.s1 == nullptr || f.s2 == nullptr) QXDK_INTERNAL_ERROR("need 2 sram buffers");
      merge_in_buffers();
    }
  }

  if (!lm.Empty() && !lm_written) {
    // S1's first block holds the value, its second the data from column 0; the column is read
    // from where the last bw - z padding columns begin.
    if (f.s1 == nullptr) QXDK_INTERNAL_ERROR("need a buffer to merge data");
    if (!f.OnBlock(lm)) QXDK_INTERNAL_ERROR("child (lm) coord must be aligned");
    if (!(lm.coord.w < f.left && f.left < static_cast<int64_t>(lm.coord.w) + lm.size.w)) {
      QXDK_INTERNAL_ERROR("roi_lm must be include padding and real data");
    }
    const int64_t z = std::max<int64_t>(lm.size.w, bw) + lm.coord.w - f.left;
    if (z >= bw) QXDK_INTERNAL_ERROR("real data w size in lm should < block_w");
    const T4<uint32_t> column = Size(lm.size.n, lm.size.h, bw, lm.size.c);
    Append(result, Fill(f, "STEP1_FILL_LM_of_" + suffix, f.s1, MakeRoi(0, 0, 0, 0, column)));
    const Roi& x = f.rin;
    const T4<uint32_t> data = Size(x.size.n, x.size.h, std::min<int64_t>(x.size.w, z), x.size.c);
    result.push_back(CopyRegionBySliceFill(m, "STEP2_FILL_LM_of_" + suffix, f.x, f.s1, Roi(x.coord, data),
                                           MakeRoi(0, 0, bw, 0, data)));
    result.push_back(
        CopyRegionBySliceFill(m, "STEP3_FILL_LM_of_" + suffix, f.s1, f.y, MakeRoi(0, 0, z, 0, column), lm));
  }

  // One pixel of S1 holds the value; the bands repeat it.
  if (f.s1 == nullptr) QXDK_INTERNAL_ERROR("need a buffer to merge data");
  const T4<uint32_t> s1_dims = f.s1->GetRealDim();
  const Roi pixel(T4<int32_t>(0, 0, 0, 0), T4<uint32_t>(s1_dims.n, 1, 1, s1_dims.c));
  Append(result, Fill(f, "FILL_BUF_of_" + suffix, f.s1, pixel));
  const std::pair<const char*, const Roi*> bands[] = {{"TP", &tp}, {"BP", &bp}, {"LP", &lp}, {"RP", &rp}};
  for (const auto& [band, region] : bands) {
    if (region->Empty()) continue;
    result.push_back(
        CopyRegionByRoiResize(m, std::string("FILL_") + band + "_of_" + suffix, f.s1, f.y, pixel, *region));
  }
  if (!a.Empty()) {
    result.push_back(CopyRegionBySliceFill(m, "FILL_RD_of_" + suffix, f.x, f.y, Roi(f.ToInput(a.coord), a.size), a));
  }
  return result;
}

// One band of rows of an edge pad: the output rows [first, first + rows) of the view, which copy
// the input rows under them, or, above or below the data, repeat the input row `source_row`
// (input root coordinates).
struct EdgeBand {
  const char* tag;
  int64_t first = 0;
  int64_t rows = 0;
  bool repeats = false;
  int64_t source_row = 0;
};

// The output columns of a band from the left, in blocks: padding blocks, the block where the
// padding meets the data, data blocks, the block where the data meets the right padding, and
// padding blocks. A mixed block cannot be written in two pieces: it is assembled in the buffers
// from a block of a repeated edge column next to a block of data, and copied out in one piece.
void LowerEdgeBand(const PadFrame& f, const EdgeBand& band, InstList& result) {
  const Q7Q7AConfig& m = f.march;
  const Roi& x = f.rin;
  const int64_t W = f.dims.w, bw = f.bw;
  const int64_t data_begin = f.left_e;  // columns of the view
  const int64_t data_end = f.left + static_cast<int64_t>(x.coord.w) + x.size.w - f.o.w;
  const int64_t first_column = x.coord.w;  // input root columns
  const int64_t last_column = static_cast<int64_t>(x.coord.w) + x.size.w - 1;
  const int64_t ad = FloorTo(data_begin, bw);
  const int64_t ac = CeilTo(data_begin, bw);
  const std::string tag = std::string("_") + band.tag + "_of_" + f.pad.name;

  // The input region of `columns` columns from input column `column` under the rows of the output
  // region `rows` (also for a buffer filled for that region from its row 0).
  const auto source = [&](int64_t column, int64_t columns, const Roi& rows) {
    const int64_t row = band.repeats ? band.source_row : static_cast<int64_t>(rows.coord.h) - f.top;
    return MakeRoi(x.coord.n, row, column, x.coord.c,
                   Size(x.size.n, band.repeats ? 1 : rows.size.h, columns, x.size.c));
  };
  // Copies the input region `from` over `to`, repeating a single row or column.
  const auto copy = [&](const std::string& name, const std::shared_ptr<Tensor>& target, const Roi& from,
                        const Roi& to) {
    if (from.size == to.size) {
      result.push_back(CopyRegionBySliceFill(m, name, f.x, target, from, to));
    } else {
      result.push_back(CopyRegionByRoiResize(m, name, f.x, target, from, to));
    }
  };
  // `columns` columns of a buffer from column `column`, over the rows of the output region `like`.
  const auto in_buffer = [&](int64_t column, int64_t columns, const Roi& like) {
    return MakeRoi(0, 0, column, 0, Size(like.size.n, like.size.h, columns, like.size.c));
  };
  // Makes s2's columns [bw - d, 2 bw - d) the d data columns from input column `column` followed by
  // the last data column repeated: the data goes to s1's second block, from there to the end of
  // s2's first block, and the repeated column into s2's second block.
  const auto data_then_edge = [&](const std::string& name, int64_t column, int64_t d, const Roi& like) {
    if (f.s1 == nullptr || f.s2 == nullptr) QXDK_INTERNAL_ERROR("need 2 sram buffers");
    copy("STEP1" + name, f.s1, source(column, d, like), in_buffer(bw, d, like));
    result.push_back(
        CopyRegionBySliceFill(m, "STEP2" + name, f.s1, f.s2, in_buffer(d, bw, like), in_buffer(0, bw, like)));
    copy("STEP3" + name, f.s2, source(last_column, 1, like), in_buffer(bw, bw, like));
  };

  // A view that lies in the left padding alone, as the part of a wide pad's output that a tile
  // reads can, repeats the first column to its end, however wide it is: no block of it meets data.
  if (data_begin >= W) {
    const Roi all = f.Region(band.first, 0, band.rows, W);
    if (!all.Empty()) copy("FILL_LP" + tag, f.y, source(first_column, 1, all), all);
    return;
  }
  // Padding blocks before the data.
  const Roi left = f.Region(band.first, 0, band.rows, ad);
  if (!left.Empty()) copy("FILL_LP" + tag, f.y, source(first_column, 1, left), left);
  // The block where the left padding meets the data (and the right padding, when the data ends in
  // it): s1 holds the first column repeated and then what follows the padding.
  const Roi lm = f.Region(band.first, ad, band.rows, ac - ad);
  if (!lm.Empty()) {
    if (f.s1 == nullptr) QXDK_INTERNAL_ERROR("need a buffer to merge data");
    if (!f.OnBlock(lm)) QXDK_INTERNAL_ERROR("child (lm) coord must be aligned");
    const int64_t z = data_begin - ad;  // the padding columns of the block
    const int64_t d = std::min(data_end, ac) - data_begin;
    copy("STEP1_FILL_LM" + tag, f.s1, source(first_column, 1, lm), in_buffer(0, bw, lm));
    // A view that ends inside the block, before the data does, has no right padding to repeat
    // the last column into: its data columns are copied as they are.
    const bool view_ends_in_data = data_end >= W;
    if (data_end >= ac || d <= 1) {
      // The data up to the block's end, or one data column and its repetition.
      const int64_t columns = data_end >= ac ? bw - z : 1;
      copy("STEP2_FILL_LM" + tag, f.s1, source(data_end >= ac ? first_column : last_column, columns, lm),
           in_buffer(bw, bw, lm));
    } else if (view_ends_in_data) {
      copy("STEP2_FILL_LM" + tag, f.s1, source(first_column, d, lm), in_buffer(bw, d, lm));
    } else {
      data_then_edge("_FILL_LMR" + tag, first_column, d, lm);
      result.push_back(CopyRegionBySliceFill(m, "STEP4_FILL_LMR" + tag, f.s2, f.s1, in_buffer(bw - d, bw, lm),
                                             in_buffer(bw, bw, lm)));
    }
    result.push_back(CopyRegionBySliceFill(m, "STEP3_FILL_LM" + tag, f.s1, f.y, in_buffer(bw - z, lm.size.w, lm), lm));
  }
  // Data blocks.
  const int64_t aw = data_end > ac ? FloorTo(data_end - ac, bw) : 0;
  const Roi a = f.Region(band.first, ac, band.rows, aw);
  if (!a.Empty()) {
    if (!f.OnBlock(a)) QXDK_INTERNAL_ERROR("child (rd) coord must be aligned");
    copy("FILL_DR" + tag, f.y, source(static_cast<int64_t>(a.coord.w) - f.left, a.size.w, a), a);
  }
  // The block where the data meets the right padding, and the padding blocks after it.
  const int64_t rc = ac + aw;
  const Roi r = f.Region(band.first, rc, band.rows, W - rc);
  if (r.Empty()) return;
  if (!f.OnBlock(r)) QXDK_INTERNAL_ERROR("child (dm) coord must be aligned");
  const int64_t d = std::max<int64_t>(data_end - rc, 0);  // the data columns of the block
  if (d >= static_cast<int64_t>(r.size.w)) {
    // No padding after the data in this view.
    copy("FILL_RD" + tag, f.y, source(static_cast<int64_t>(r.coord.w) - f.left, r.size.w, r), r);
    return;
  }
  if (d <= 1) {
    // At most one data column: the whole rest repeats it.
    copy("FILL_RM" + tag, f.y, source(last_column, 1, r), r);
    return;
  }
  const Roi rm = f.Region(band.first, rc, band.rows, std::min(bw, W - rc));
  data_then_edge("_FILL_RM" + tag, last_column - d + 1, d, rm);
  result.push_back(CopyRegionBySliceFill(m, "STEP4_FILL_RM" + tag, f.s2, f.y, in_buffer(bw - d, rm.size.w, rm), rm));
  const Roi rp = f.Region(band.first, rc + bw, band.rows, W - rc - bw);
  if (!rp.Empty()) copy("FILL_RP" + tag, f.y, source(last_column, 1, rp), rp);
}

InstList LowerEdgePad(const PadFrame& f) {
  const Roi& x = f.rin;
  const int64_t H = f.dims.h;
  InstList result;
  // The rows of the data, then the bands above and below them, which repeat the first and the
  // last input row with their columns padded alike.
  LowerEdgeBand(f, {"MID", f.top_e, H - f.top_e - f.bottom_e, false, 0}, result);
  LowerEdgeBand(f, {"TOP", 0, f.top_e, true, x.coord.h}, result);
  LowerEdgeBand(f, {"BOTTOM", H - f.bottom_e, f.bottom_e, true, static_cast<int64_t>(x.coord.h) + x.size.h - 1},
                result);
  return result;
}

// The padding before (or after) the first dim-vector entry that folds into `axis`; a missing axis
// throws std::out_of_range.
int64_t PadOn(const PadInst& pad, const std::vector<uint32_t>& pads, int32_t axis) {
  return pads.at(static_cast<size_t>(static_cast<uint32_t>(FindIndexInInstIntList(pad, axis))));
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformPadTensor(const std::shared_ptr<Inst>& inst) const {
  const auto* pad = dynamic_cast<const PadInst*>(inst.get());
  if (inst->GetType() != PAD_TENSOR || pad == nullptr) QXDK_INTERNAL_ERROR();
  if (pad->IsPaddedOnN() || pad->IsPaddedOnC()) QXDK_INTERNAL_ERROR("only support pad hw");
  PadFrame f(*this, *pad);
  f.xr_dims = f.x->GetParentOrSelf()->GetRealDim();
  f.yr_dims = f.y->GetParentOrSelf()->GetRealDim();
  if (f.x->GetLayout() != LAYOUT_NHCW_8W4C || f.y->GetLayout() != LAYOUT_NHCW_8W4C) {
    QXDK_INTERNAL_ERROR("pad input and output layout need 8w4c");
  }
  const size_t inputs = pad->inputs.size();
  if (pad->pad_mode_ == 0) {
    if (inputs < 2) QXDK_INTERNAL_ERROR("input number error");
    f.literal = pad->inputs[1];
    if (inputs > 2) f.s1 = pad->inputs[2];
    if (inputs > 3) f.s2 = pad->inputs[3];
  } else if (pad->pad_mode_ == 1) {
    if (inputs > 1) f.s1 = pad->inputs[1];
    if (inputs > 2) f.s2 = pad->inputs[2];
  } else {
    QXDK_INTERNAL_ERROR("unknown pad mode");
  }
  f.top = PadOn(*pad, pad->pad_before_, 1);
  f.left = PadOn(*pad, pad->pad_before_, 2);
  f.bottom = PadOn(*pad, pad->pad_after_, 1);
  f.right = PadOn(*pad, pad->pad_after_, 2);

  const T4<uint32_t> block = GetLayoutBlockShape(f.x->GetLayout());
  f.bw = block.w;
  if (!f.x->GetMinAlignment().IsAligned(block)) FailTensorAlignmentDim(*f.x);
  f.o = f.y->root_offset;
  f.dims = f.y->GetRealDim();
  f.left_e = std::max<int64_t>(0, f.left - f.o.w);
  f.top_e = std::max<int64_t>(0, f.top - f.o.h);
  f.right_e = std::max<int64_t>(0, static_cast<int64_t>(f.o.w) + f.dims.w + f.right - f.yr_dims.w);
  f.bottom_e = std::max<int64_t>(0, static_cast<int64_t>(f.o.h) + f.dims.h + f.bottom - f.yr_dims.h);
  // A view that lies in the padding alone, as a part of a wide pad's output can, is padding to its
  // ends and holds no data rows (columns).
  f.top_e = std::min<int64_t>(f.top_e, f.dims.h);
  f.bottom_e = std::min<int64_t>(f.bottom_e, f.dims.h - f.top_e);
  f.left_e = std::min<int64_t>(f.left_e, f.dims.w);
  f.right_e = std::min<int64_t>(f.right_e, f.dims.w - f.left_e);

  f.written = pad->GetOutputWrittenRoi();
  const std::vector<Roi> rois = pad->InferInputRoisBackward({f.written});
  if (rois.size() < 2 || rois.size() > 5) QXDK_INTERNAL_ERROR("rois number should be 2 ~ 5");
  f.rin = rois[0];

  InstList result = pad->pad_mode_ == 0 ? LowerConstantPad(f) : LowerEdgePad(f);
  Inst* original = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();
  for (const std::shared_ptr<Inst>& p : result) {
    p->SetOutputWrittenRoi(p->GetOutputWrittenRoi(), Inst::UnsetRoi());
    p->SetOriginalInst(original);
  }
  return result;
}

}  // namespace qxdk
