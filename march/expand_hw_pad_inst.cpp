// Expanding an h/w pad into slice fills and set-constant fills.
#include "march/expand_hw_pad_inst.h"

#include <algorithm>
#include <string>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/pad_copy_piece.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_lowering_helpers.h"

namespace qxdk {
namespace {

// Replaces one height and width pad by a list of simpler fills appended to `result`. The output is
// divided into a middle, which receives the input, and eight border regions around it. Constant
// mode copies the middle and then fills each border with a set-constant instruction. Edge mode
// repeats the input's outermost rows, columns and corners: it collects copy pieces, splits those
// that start too deep inside a layout block so that they pass through temporary tensors, and turns
// the pieces that survive clipping into slice fills, with the middle copy last.
constexpr int32_t kPadSliceFillWorkMode = 6;

struct HwPadRegions {
  Roi l, r, t, b, lt, rt, lb, rb, middle;
};

HwPadRegions MakeRegions(const T4<uint32_t>& in, uint32_t pl, uint32_t pr, uint32_t pt, uint32_t pb, const Roi& o) {
  const int32_t h = static_cast<int32_t>(in.h);
  const int32_t w = static_cast<int32_t>(in.w);
  const int32_t top = static_cast<int32_t>(pt);
  const int32_t left = static_cast<int32_t>(pl);
  // Regions are in output coordinates, span the full n and c, and are cut to the written region
  // `o`, so any of them may be empty. For a 4x6 input with pl = 2, pr = 1, pt = 1 and pb = 3, the
  // middle starts at (1, 2), "r" at (1, 8) with size 4x1 and "rb" at (5, 8) with size 3x1.
  auto region = [&](int32_t ch, int32_t cw, uint32_t dh, uint32_t dw) {
    return Roi(T4<int32_t>(0, ch, cw, 0), T4<uint32_t>(in.n, dh, dw, in.c)).ClipToDims(o);
  };
  HwPadRegions r;
  r.l = region(top, 0, in.h, pl);
  r.r = region(top, w + left, in.h, pr);
  r.t = region(0, left, pt, in.w);
  r.b = region(h + top, left, pb, in.w);
  r.lt = region(0, 0, pt, pl);
  r.rt = region(0, left + w, pt, pr);
  r.lb = region(h + top, 0, pb, pl);
  r.rb = region(h + top, w + left, pb, pr);
  r.middle = region(top, left, in.h, in.w);
  return r;
}

// An empty operand gives an empty region rather than tripping Intersect's precondition.
Roi IntersectOrEmpty(const Roi& a, const Roi& b) {
  if (a.Empty() || b.Empty()) return Roi();
  return a.Intersect(b);
}

std::shared_ptr<SliceFillInst> MakePadSliceFill(const std::string& name, const std::shared_ptr<Tensor>& source,
                                                const std::shared_ptr<Tensor>& dest, const T4<int32_t>& begin,
                                                const T4<int32_t>& end, const T4<int32_t>& step, const Roi& dest_region,
                                                const Roi& written) {
  std::shared_ptr<SliceFillInst> fill = MakeSliceFillInst(name, {source}, {dest}, begin, end, step, dest_region.coord,
                                                          dest_region.OuterEndCoord(), T4<int32_t>(1, 1, 1, 1));
  fill->work_mode_ = kPadSliceFillWorkMode;
  // `dest_region` places the whole fill, while `written` records the part of it that counts as
  // output. The two differ when clipping cuts into the region.
  fill->SetOutputWrittenRoi(written);
  return fill;
}

std::shared_ptr<SliceFillInst> MakeMiddleCopy(const std::shared_ptr<Tensor>& input,
                                              const std::shared_ptr<Tensor>& output, const Roi& in_region,
                                              const Roi& middle, const Roi& written) {
  return MakePadSliceFill("copy_" + input->name, input, output, in_region.coord, in_region.OuterEndCoord(),
                          T4<int32_t>(1, 1, 1, 1), middle, IntersectOrEmpty(middle, written));
}

// The clone keeps the output's dims, so regions expressed in output coordinates can be used on it
// unchanged.
std::shared_ptr<Tensor> MakeDetachedCopy(const std::shared_ptr<Tensor>& output, const std::string& name) {
  std::shared_ptr<Tensor> copy = output->Clone();
  copy->DetachFromParent();
  copy->ResetFeatureType();
  copy->name = name;
  return copy;
}

[[noreturn]] void FailRowStart() { QXDK_INTERNAL_ERROR("all layout block.h <= 2, so start.h must be less 2"); }

// The row ("b", "t") and column ("r") pieces go through TMP into BIG when their start lies more
// than one element inside a layout block along W; in H at most one element is allowed.
void SplitEdgePiece(const PadLoweringContext& context, const PadCopyPiece& piece, bool column,
                    std::vector<PadCopyPiece>& pieces) {
  const Roi& dest = piece.dest_region;
  // Only a piece that repeats its source at least twice is split, meaning two or more columns for
  // a column piece and two or more rows for a row piece. Empty pieces are passed on here as well;
  // the final loop of ExpandHwPadInst drops those with an empty destination.
  const bool candidate = column ? dest.size.w >= 2 : dest.size.h > 1;
  if (dest.Empty() || piece.source_region.Empty() || !candidate) {
    pieces.push_back(piece);
    return;
  }
  const T4<int32_t> q = context.input->AlignedRoiFromParent(piece.source_region);
  const T4<int32_t> d = context.output->AlignedRoiFromParent(dest);
  if (q.h > 1 || d.h > 1) FailRowStart();
  if (q.w <= 1 && d.w <= 1) {
    pieces.push_back(piece);
    return;
  }
  const Roi& dc = dest;
  const uint32_t behind = static_cast<uint32_t>(d.w);
  // Moves the start back to the beginning of its layout block along W. A piece at column 11 that
  // lies 3 into its block goes back to column 8, and a width of 5 becomes 8 so that the right end
  // stays in place.
  const T4<int32_t> back(dc.coord.n, dc.coord.h, dc.coord.w - d.w, dc.coord.c);
  Roi pre_dest;
  Roi post_source;
  Roi post_dest;
  if (column) {
    pre_dest = Roi(back, T4<uint32_t>(dc.size.n, dc.size.h, 1, dc.size.c));
    post_source = pre_dest;
    post_dest = Roi(back, T4<uint32_t>(dc.size.n, dc.size.h, behind + dc.size.w, dc.size.c));
  } else {
    // A row piece is first laid down as a single row at its real start, then read again from the
    // block start and repeated over the full height. The column case above instead puts its single
    // column at the block start and repeats that across the width.
    pre_dest = Roi(dc.coord, T4<uint32_t>(dc.size.n, 1, dc.size.w, dc.size.c));
    post_source = Roi(back, T4<uint32_t>(dc.size.n, 1, behind + dc.size.w, dc.size.c));
    post_dest = Roi(back, T4<uint32_t>(dc.size.n, dc.size.h, behind + dc.size.w, dc.size.c));
  }
  AppendPrePostPieces(context, piece, pre_dest, post_source, post_dest,
                      MakeDetachedCopy(context.output, "BIG(" + piece.name + ")" + context.output->name), pieces);
}

std::shared_ptr<SliceFillInst> MakeBroadcast(const PadCopyPiece& piece, const std::string& input_name) {
  const Roi& s = piece.source_region;
  const Roi& d = piece.dest_region;
  if (d.Empty()) QXDK_INTERNAL_ERROR("padding range is empty");
  T4<int32_t> step(1, 1, 1, 1);
  if (s.size.h == 1 && d.size.h > 1) {
    // A step of 0 reads the same source row again for each output row, so a 1x6 source fills a 3x6
    // destination with step.h = 0 and step.w = 1. Where nothing is repeated, the sizes must match
    // exactly.
    step.h = 0;
  } else if (s.size.h != d.size.h) {
    QXDK_INTERNAL_ERROR("");
  }
  if (s.size.w == 1 && d.size.w > 1) {
    step.w = 0;
  } else if (s.size.w != d.size.w) {
    QXDK_INTERNAL_ERROR("");
  }
  if (s.size.n != d.size.n || s.size.c != d.size.c) QXDK_INTERNAL_ERROR("");
  const T4<int32_t> end = s.coord + T4<uint32_t>(d.size.n, s.size.h, s.size.w, d.size.c);
  return MakePadSliceFill("pad_" + piece.name + "_" + input_name, piece.source, piece.dest, s.coord, end, step, d,
                          IntersectOrEmpty(d, piece.clip_region));
}

// The region an edge pad's pieces write: the correct region `v`, or, where it starts more than
// one element into a layout block in h or w, `v` moved back to that block's start (no further
// than the written region `written`). A spread (a source row or column repeated) may start its
// output at most one element into a block; the pieces split at an unaligned start spread from
// the block start, which a clip at `v` would cut off again.
Roi BlockStartClip(const Tensor& output, const Roi& v, const Roi& written) {
  const T4<int32_t> behind = output.AlignedRoiFromParent(v);
  Roi clip = v;
  for (const uint32_t d : {1U, 2U}) {
    if (behind.dim(d) <= 1) continue;
    // The far end stays fixed, since the size grows by what the start loses. With v starting at
    // 21, 5 into its block, and the written region starting at 18, the move is min(5, 3) = 3 and
    // the clip starts at 18.
    const int32_t back = std::min(behind.dim(d), v.coord.dim(d) - written.coord.dim(d));
    clip.coord.dim(d) -= back;
    clip.size.dim(d) += static_cast<uint32_t>(back);
  }
  return clip;
}

}  // namespace

void ExpandHwPadInst(std::vector<std::shared_ptr<Inst>>& result, const Inst& pad, const std::shared_ptr<Tensor>& input,
                     const std::shared_ptr<Tensor>& output, const T4<uint32_t>& in_dims, uint32_t& pl, uint32_t& pr,
                     uint32_t& pt, uint32_t& pb) {
  if (pad.GetType() != PAD_TENSOR) QXDK_INTERNAL_ERROR("inst type error");
  const std::vector<Roi> rois = pad.InferInputRoisBackward({pad.GetOutputWrittenRoi()});
  if (rois.size() != 2) QXDK_INTERNAL_ERROR("1 input, 1 output");
  const Roi& in_region = rois[0];
  const Roi& o = rois[1];

  Roi v;
  v.coord = o.coord + pad.written_margin_begin;
  for (uint32_t d = 0; d < 4; ++d) {
    // Signed 64-bit arithmetic lets margins larger than the region give a negative size instead of
    // wrapping. If any dimension has nothing left, the function returns without adding an
    // instruction. A size of 10 with margins 2 and 3 leaves 5.
    const int64_t size =
        static_cast<int64_t>(o.size.dim(d)) - pad.written_margin_begin.dim(d) - pad.written_margin_end.dim(d);
    if (size <= 0) return;
    v.size.dim(d) = static_cast<uint32_t>(size);
  }

  const HwPadRegions regions = MakeRegions(in_dims, pl, pr, pt, pb, o);
  const int32_t mode = dynamic_cast<const PadInst&>(pad).pad_mode_;
  if (mode == 0) {
    // `v` only decides whether a fill is needed and which part counts as written. The copy and the
    // constant fills still receive their full regions.
    if (!regions.middle.ClipToDims(v).Empty()) {
      result.push_back(MakeMiddleCopy(input, output, in_region, regions.middle, v));
    }
    const std::pair<const char*, const Roi*> kFills[] = {
        {"l", &regions.l},   {"r", &regions.r},   {"t", &regions.t},   {"b", &regions.b},
        {"lt", &regions.lt}, {"rt", &regions.rt}, {"lb", &regions.lb}, {"rb", &regions.rb},
    };
    for (const auto& [name, region] : kFills) {
      if (region->ClipToDims(v).Empty()) continue;
      result.push_back(MakeSetConstantInst(output, v, pad, std::string("pad_") + name + "_" + input->name, *region));
    }
    return;
  }
  if (mode != 1) QXDK_UNREACHABLE("unknown pad mode");

  PadLoweringContext context;
  context.input = input;
  context.output = output;
  const Roi clip = BlockStartClip(*output, v, o);
  context.lowering_clip = clip;
  context.temporary = MakeDetachedCopy(output, "TMP_" + output->name);

  const int32_t last_h = static_cast<int32_t>(in_dims.h) - 1;
  const int32_t last_w = static_cast<int32_t>(in_dims.w) - 1;
  auto source = [&](int32_t h, int32_t w, uint32_t dh, uint32_t dw) {
    // Coordinates here are in the input, and an edge outside the input region needed for this
    // output comes back empty.
    return IntersectOrEmpty(Roi(T4<int32_t>(0, h, w, 0), T4<uint32_t>(in_dims.n, dh, dw, in_dims.c)), in_region);
  };
  enum class Split { kCorner, kRow, kColumn, kNone };
  struct Edge {
    const char* name;
    const Roi* dest;
    Roi source;
    Split split;
  };
  // Corners take one element, rows one input row and columns one input column as source. For a 4x6
  // input, "rb" repeats element (3, 5) and "r" repeats column 5. The order of this table is the
  // order of the fills in `result`.
  const Edge kEdges[] = {
      {"rb", &regions.rb, source(last_h, last_w, 1, 1), Split::kCorner},
      {"r", &regions.r, source(0, last_w, in_dims.h, 1), Split::kColumn},
      {"b", &regions.b, source(last_h, 0, 1, in_dims.w), Split::kRow},
      {"rt", &regions.rt, source(0, last_w, 1, 1), Split::kCorner},
      {"lb", &regions.lb, source(last_h, 0, 1, 1), Split::kCorner},
      {"t", &regions.t, source(0, 0, 1, in_dims.w), Split::kRow},
      {"l", &regions.l, source(0, 0, in_dims.h, 1), Split::kNone},
      {"lt", &regions.lt, source(0, 0, 1, 1), Split::kNone},
  };
  std::vector<PadCopyPiece> pieces;
  for (const Edge& edge : kEdges) {
    PadCopyPiece piece;
    piece.name = edge.name;
    piece.clip_region = clip;
    piece.dest_region = *edge.dest;
    piece.source_region = edge.source;
    piece.source = input;
    piece.dest = output;
    piece.slice_fill = true;
    switch (edge.split) {
      case Split::kCorner:
        SplitUnalignedPadPiece(context, piece, pieces);
        break;
      case Split::kRow:
        SplitEdgePiece(context, piece, false, pieces);
        break;
      case Split::kColumn:
        SplitEdgePiece(context, piece, true, pieces);
        break;
      case Split::kNone:
        pieces.push_back(std::move(piece));
        break;
    }
  }
  // Queued after the edges, so where an edge fill reaches into the middle, the copied input comes
  // later in the list. Source and destination stay unset because MakeMiddleCopy gets the tensors
  // directly.
  PadCopyPiece middle;
  middle.name = "f";
  middle.clip_region = clip;
  middle.dest_region = regions.middle;
  pieces.push_back(std::move(middle));

  for (const PadCopyPiece& piece : pieces) {
    // Each piece is tested against its own clip region, which also keeps empty destinations away
    // from the error in MakeBroadcast.
    if (piece.dest_region.ClipToDims(piece.clip_region).Empty()) continue;
    if (piece.slice_fill) {
      result.push_back(MakeBroadcast(piece, input->name));
    } else {
      result.push_back(MakeMiddleCopy(input, output, in_region, regions.middle, clip));
    }
  }
}

}  // namespace qxdk
