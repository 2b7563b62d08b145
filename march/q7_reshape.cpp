// The first generation's reshape lowering: space-to-depth by ROI resizes, depth-to-space by SRAM
// fetches, row and column doubling by slice fills, and the reinterpret cast by row moves. The
// hardware has no reshape unit for tensors in SRAM, so every mode is expressed by copies between
// root tensors that alias the SRAM of the reshape's input and output.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/q7_depth_to_space.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7_transforms.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using InstList = std::vector<std::shared_ptr<Inst>>;

// The text of a region inside a generated name: its dims and coordinate.
std::string RegionText(const Roi& region) { return region.ToString(T4<uint32_t>(0, 0, 0, 0)); }

T4<int32_t> Signed(const T4<uint32_t>& v) { return T4<int32_t>::FromUint64(v.n, v.h, v.w, v.c); }

// A new root of the same data as the root of `base`, with its own attributes.
std::shared_ptr<Tensor> DetachedCopyOfRoot(Tensor& base, std::string name) {
  std::shared_ptr<Tensor> t = base.GetParentOrSelf()->Clone();
  t->DetachFromParent();
  t->name = std::move(name);
  return t;
}

// ---- Space-to-depth ----

// A root for one block of the space-to-depth: `region` (root coordinates) of `base` where `base`
// keeps it, with the aligned extent of `base` so that it walks the SRAM as `base` does, and the
// per-channel shifts of the root's first channels.
std::shared_ptr<Tensor> MakeReshapeBlockTensor(const Q7Q7AConfig& config, std::string name, const Roi& region,
                                               Tensor& base) {
  const Tensor& root = *base.GetParentOrSelf();
  std::shared_ptr<Tensor> t = DetachedCopyOfRoot(base, std::move(name));
  t->ResetRealDim(region.size);
  t->SetAlignedDim(base.GetAlignedDim());
  t->SetDdrDim(t->GetAlignedDim());
  t->sram_range = base.sram_range;
  t->sram_position = base.GetSramPositionOfRootCoord(config, region.coord);
  t->ResetFeatureType();
  t->ResetReducedAlignment();
  if (root.attributes->shift_scale_axes != std::vector<int32_t>{3}) {
    QXDK_INTERNAL_ERROR("Wrong feature shift direction");
  }
  // The detached block starts at channel 0 of its own root.
  const std::vector<int8_t> shifts = root.GetShifts();
  std::vector<int8_t> block_shifts;
  block_shifts.reserve(region.size.c);
  for (uint32_t c = 0; c < region.size.c; ++c) block_shifts.push_back(shifts.at(c));
  t->SetShifts(std::move(block_shifts));
  return t;
}

// Output channel block (i, j) holds input rows i, i + factor_h, ... and columns j, j + factor_w,
// ...: one ROI resize with whole-pixel steps per block.
InstList LowerSpaceToDepth(const Q7Q7AConfig& config, const ReshapeInst& reshape) {
  Tensor& in = *reshape.inputs[0];
  Tensor& out = *reshape.outputs[0];
  const Tensor& in_root = *in.GetParentOrSelf();
  const Tensor& out_root = *out.GetParentOrSelf();
  const uint32_t cin = in_root.GetRealDim().c;
  const T4<uint32_t> block = GetLayoutBlockShape(in_root.GetLayout());
  if (!(in_root.GetMinAlignment() % block == T4<uint32_t>(0, 0, 0, 0))) FailTensorAlignmentDim(in_root);
  // The blocks start on whole channel blocks of the layout.
  const uint32_t cb = AlignCeil<uint32_t>(cin, block.c);
  const std::vector<Roi> rois = reshape.InferInputRoisBackward({reshape.GetOutputWrittenRoi()});
  if (rois.size() != 2) QXDK_INTERNAL_ERROR("1 input, 1 output");
  // A zero factor has no blocks: the reshape would vanish without a copy.
  if (reshape.factor_h_ == 0 || reshape.factor_w_ == 0) QXDK_INTERNAL_ERROR();

  const int32_t bits = CheckedCast<int32_t>(config.roi_resize_precision_bits);
  const int32_t result_type = *config.roi_resize_values.begin();
  const T4<uint32_t>& out_dims = out_root.GetRealDim();
  InstList result;
  for (uint32_t i = 0; i < reshape.factor_h_; ++i) {
    for (uint32_t j = 0; j < reshape.factor_w_; ++j) {
      const uint64_t first_channel = (static_cast<uint64_t>(i) * reshape.factor_w_ + j) * cb;
      const Roi block_region = Roi(T4<int32_t>(0, 0, 0, CheckedCast<int32_t>(first_channel)),
                                   T4<uint32_t>(out_dims.n, out_dims.h, out_dims.w, cin))
                                   .ClipToDims(rois[1]);
      // An output cut into C tiles has tiles that write only some of the blocks: a block the
      // tile's region does not reach has nothing to copy in this tile.
      if (block_region.Empty()) continue;
      // The input channels of the part of the block that the tile writes.
      Roi in_region = rois[0];
      in_region.coord.c = block_region.coord.c - CheckedCast<int32_t>(first_channel);
      in_region.size.c = block_region.size.c;
      if (in_region.coord.c < rois[0].coord.c ||
          int64_t{in_region.coord.c} + in_region.size.c > int64_t{rois[0].coord.c} + rois[0].size.c) {
        QXDK_INTERNAL_ERROR("calculate roi error");
      }
      const std::string block_name = in.name + "_block_" + std::to_string(i) + "_" + std::to_string(j);
      std::shared_ptr<Tensor> in_block = MakeReshapeBlockTensor(config, "input_of_" + block_name, in_region, in);
      std::shared_ptr<Tensor> out_block = MakeReshapeBlockTensor(config, "output_of_" + block_name, block_region, out);
      const T4<uint32_t>& read = in_block->GetRealDim();
      auto resize = MakeRoiResizeInstFromParams(
          block_name, in_block, out_block, {CheckedCast<int32_t>(i) << bits, CheckedCast<int32_t>(j) << bits},
          {CheckedCast<int32_t>(read.h), CheckedCast<int32_t>(read.w)},
          {CheckedCast<int32_t>(reshape.factor_h_) << bits, CheckedCast<int32_t>(reshape.factor_w_) << bits},
          {bits, bits}, 1, result_type);
      resize->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), out_block->GetRealDim()));
      result.push_back(resize);
    }
  }
  // A region that reaches no block lies wholly in the padding channels between them.
  if (result.empty()) QXDK_INTERNAL_ERROR("calculate roi error");
  return result;
}

// ---- Reinterpret cast ----

// A root that addresses one row piece of an NCHW_32W tensor as NHCW_8W4C: each 32-column run of
// the row is one 8W4C block, every 4 consecutive columns the 4 channels of one column.
std::shared_ptr<Tensor> MakeReinterpretRowTensor(const Q7Q7AConfig& config, std::string name, const Roi& region,
                                                 Tensor& base) {
  std::shared_ptr<Tensor> t = DetachedCopyOfRoot(base, std::move(name));
  t->SetDefaultDimVectorMapper(false);
  if (region.size.h != 1 || region.size.c != 1) QXDK_INTERNAL_ERROR();
  if (base.GetLayout() != LAYOUT_NCHW_32W || region.size.w % 32 != 0) {
    QXDK_INTERNAL_ERROR("NCHW_32W layout w must 32-aligned");
  }
  const T4<uint32_t> block(1, 1, 8, 4);
  SetBlockLayout(*t, LAYOUT_NHCW_8W4C, block);
  t->SetRealDim(T4<uint32_t>(region.size.n, 1, region.size.w / 4, 4));
  t->SetAlignedDim(t->GetRealDim().AlignCeil(block));
  t->SetDdrDim(t->GetAlignedDim());
  t->sram_range = base.sram_range;
  t->sram_position = base.GetSramPositionOfRootCoord(config, region.coord);
  t->ResetFeatureType();
  t->ResetReducedAlignment();
  return t;
}

// Output row h (one channel) is input row h mod H of channel h / H: one move per output row and
// batch. A row view has the extent of one row, so its batches would not lie where those of the
// tensor it views do: each batch gets views of its own.
InstList LowerReinterpretCast(const Q7Q7AConfig& config, const ReshapeInst& reshape) {
  Tensor& in = *reshape.inputs[0];
  Tensor& out = *reshape.outputs[0];
  const Roi roi = reshape.GetOutputWrittenRoi();
  const uint32_t in_h = reshape.InputAt(0)->GetRealDim().h;
  if (roi.size.c != 1) QXDK_INTERNAL_ERROR();
  if (in_h == 0 && !roi.Empty()) QXDK_INTERNAL_ERROR();
  const T4<int32_t>& o = roi.coord;
  const T4<uint32_t> piece(1, 1, roi.size.w, 1);
  InstList result;
  const int64_t n_end = static_cast<int64_t>(o.n) + roi.size.n;
  const int64_t h_end = static_cast<int64_t>(o.h) + roi.size.h;
  for (int64_t n64 = o.n; n64 < n_end; ++n64) {
    const int32_t n = CheckedCast<int32_t>(n64);
    for (int64_t h = o.h; h < h_end; ++h) {
      const uint64_t row = CheckedCast<uint64_t>(h);
      const Roi from(T4<int32_t>(n, CheckedCast<int32_t>(row % in_h), o.w, CheckedCast<int32_t>(row / in_h)), piece);
      const Roi to(T4<int32_t>(n, CheckedCast<int32_t>(h), o.w, o.c), piece);
      std::shared_ptr<Tensor> source = MakeReinterpretRowTensor(config, in.name + "_" + RegionText(from), from, in);
      std::shared_ptr<Tensor> dest = MakeReinterpretRowTensor(config, out.name + "_" + RegionText(to), to, out);
      auto move = MakeMoveTensorInst("move_" + source->name, source, dest);
      move->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), dest->GetRealDim()));
      result.push_back(move);
    }
  }
  return result;
}

// ---- Row and column doubling ----

// A root over the storage of `base` (a pseudo tensor): the root's data under a new name, with
// its own extents, at `position` inside the SRAM range of `base`.
std::shared_ptr<Tensor> MakeDoublingPseudoTensor(Tensor& base, std::string name, const T4<uint32_t>& real,
                                                 const T4<uint32_t>& aligned, bool with_ddr_dims,
                                                 const SramPosition& position) {
  std::shared_ptr<Tensor> t = DetachedCopyOfRoot(base, std::move(name));
  t->ResetRealDim(real);
  t->SetAlignedDim(aligned);
  if (with_ddr_dims) t->SetDdrDim(aligned);
  t->sram_range = base.sram_range;
  t->sram_position = position;
  t->ResetFeatureType();
  t->ResetReducedAlignment();
  return t;
}

// A copy of the whole of `from` into the whole of `to`.
std::shared_ptr<SliceFillInst> MakeWholeCopy(std::string name, const std::shared_ptr<Tensor>& from,
                                             const std::shared_ptr<Tensor>& to) {
  const T4<int32_t> zero(0, 0, 0, 0);
  const T4<int32_t> one(1, 1, 1, 1);
  auto fill = MakeSliceFillInst(std::move(name), {from}, {to}, zero, Signed(from->GetRealDim()), one, zero,
                                Signed(to->GetRealDim()), one);
  fill->work_mode_ = 3;
  return fill;
}

// The regions of the doubling modes: the input region and the output region they derive from.
struct DoublingRegions {
  Roi in;
  Roi out;
};

DoublingRegions GetDoublingRegions(const ReshapeInst& reshape) {
  Tensor& in = *reshape.inputs[0];
  Tensor& out = *reshape.outputs[0];
  if (in.GetLayout() != LAYOUT_NHCW_8W4C || out.GetLayout() != LAYOUT_NHCW_8W4C) {
    QXDK_INTERNAL_ERROR(reshape.name, ": Unsupported input and output layout");
  }
  const std::vector<Roi> rois = reshape.InferInputRoisBackward({reshape.GetOutputWrittenRoi()});
  return {rois.at(0), rois.at(1)};
}

// Every input row goes to two neighbouring output rows: output row h holds input row h / 2. A
// view row of Y and Z spans a pair of output rows (twice the channels), so Y covers the first row
// of each pair and Z, one row further, the second. A tile's output region may start on the second
// row of a pair or end on the first: that lone row gets a copy of its own, so that no copy writes
// a row outside the region.
InstList LowerDoubleH(const Q7Q7AConfig& config, const ReshapeInst& reshape) {
  Tensor& in = *reshape.inputs[0];
  Tensor& out = *reshape.outputs[0];
  const DoublingRegions r = GetDoublingRegions(reshape);
  const T4<uint32_t> out_aligned = out.GetAlignedDim();
  const T4<uint32_t> pair_dims(1, out_aligned.h >> 1, out_aligned.w, 2 * out_aligned.c);
  const T4<uint32_t> row_dims(1, 1, out_aligned.w, out_aligned.c);
  const int64_t rows_begin = r.out.coord.h;
  const int64_t rows_end = rows_begin + r.out.size.h;
  const int64_t pairs_begin = rows_begin + (rows_begin & 1);
  const int64_t pairs_end = rows_end - (rows_end & 1);
  InstList result;
  const int64_t n_end = static_cast<int64_t>(r.out.coord.n) + r.out.size.n;
  for (int64_t n64 = r.out.coord.n; n64 < n_end; ++n64) {
    const int32_t n = CheckedCast<int32_t>(n64);
    // Output rows [first, first + 2 x count) from input rows [first / 2, first / 2 + count).
    const auto input_rows = [&](int64_t first, int64_t count) {
      const Roi rows(T4<int32_t>(n, CheckedCast<int32_t>(first / 2), r.in.coord.w, r.in.coord.c),
                     T4<uint32_t>(1, CheckedCast<uint32_t>(count), r.in.size.w, r.in.size.c));
      return MakeDoublingPseudoTensor(in, "Sub_" + in.name + RegionText(rows), rows.size, in.GetAlignedDim(), true,
                                      in.GetSramPositionOfRootCoord(config, rows.coord));
    };
    const auto output_at = [&](int64_t row) {
      return out.GetSramPositionOfRootCoord(config,
                                            T4<int32_t>(n, CheckedCast<int32_t>(row), r.out.coord.w, r.out.coord.c));
    };
    const auto lone_row = [&](int64_t row) {
      std::shared_ptr<Tensor> x = input_rows(row, 1);
      std::shared_ptr<Tensor> y =
          MakeDoublingPseudoTensor(out, "Sub_" + out.name, x->GetRealDim(), row_dims, true, output_at(row));
      auto copy = MakeWholeCopy("fetch_to_" + out.name + "_row_" + std::to_string(row), x, y);
      copy->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), y->GetRealDim()));
      result.push_back(copy);
    };
    if ((rows_begin & 1) != 0) lone_row(rows_begin);
    if (pairs_begin < pairs_end) {
      std::shared_ptr<Tensor> x = input_rows(pairs_begin, (pairs_end - pairs_begin) / 2);
      std::shared_ptr<Tensor> y =
          MakeDoublingPseudoTensor(out, "Sub_" + out.name, x->GetRealDim(), pair_dims, true, output_at(pairs_begin));
      std::shared_ptr<Tensor> z = MakeDoublingPseudoTensor(out, "Sub_" + out.name, x->GetRealDim(), pair_dims, true,
                                                           output_at(pairs_begin + 1));
      auto first = MakeWholeCopy("fetch_to_" + out.name + "_odd_rows", x, y);
      first->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), y->GetRealDim()));
      result.push_back(first);
      auto second = MakeWholeCopy("fetch_to_" + out.name + "_to_even_rows", x, z);
      second->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), z->GetRealDim()));
      result.push_back(second);
    }
    if ((rows_end & 1) != 0) lone_row(rows_end - 1);
  }
  return result;
}

// Every 8-column block of the input is written twice, into the two halves of a 16-column block
// of the output; a reorder of each batch from 8W4C_S2D to 8W4C blocks then places the duplicated
// columns side by side. A copy and a reorder run over blocks that follow each other in SRAM: whole
// rows of several channel blocks when the tile spans the aligned rows of both tensors, else one
// channel block of one row, as a tensor widened along W (to share slices at the speed of other
// tensors) or a tile narrower than the tensor leaves a gap after the tile's columns of each one.
InstList LowerDoubleW(const Q7Q7AConfig& config, const std::shared_ptr<Inst>& inst) {
  const auto& reshape = dynamic_cast<const ReshapeInst&>(*inst);
  Tensor& in = *reshape.inputs[0];
  Tensor& out = *reshape.outputs[0];
  const DoublingRegions r = GetDoublingRegions(reshape);
  const T4<uint32_t> in_alignment = in.GetMinAlignment();
  const T4<uint32_t> out_alignment = out.GetMinAlignment();
  const uint32_t in_w = AlignCeil<uint32_t>(r.in.size.w, in_alignment.w);
  const uint32_t out_w = AlignCeil<uint32_t>(r.out.size.w, out_alignment.w);
  if (static_cast<uint64_t>(out_w) != 2 * static_cast<uint64_t>(in_w)) QXDK_INTERNAL_ERROR();
  const bool whole_rows = in.GetAlignedDim().w == in_w && out.GetAlignedDim().w == out_w;
  const uint32_t channel_blocks = AlignCeil<uint32_t>(r.in.size.c, 4) / 4;
  // A row of the layout holds every channel block of the tensor before the next row begins: the
  // tile's rows follow each other only when the tile spans all of them in both tensors, not when
  // it is one C tile of several.
  const bool whole_channels = AlignCeil<uint32_t>(r.in.size.c, 4) == AlignCeil<uint32_t>(in.GetAlignedDim().c, 4) &&
                              AlignCeil<uint32_t>(r.out.size.c, 4) == AlignCeil<uint32_t>(out.GetAlignedDim().c, 4);
  // With equal channel alignments the rows follow each other alike in both tensors.
  const uint32_t rows_per_step = whole_rows && whole_channels && in_alignment.c == out_alignment.c ? r.in.size.h : 1;
  const uint32_t channel_blocks_per_step = whole_rows ? channel_blocks : 1;
  Inst* original = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();

  InstList result;
  const int64_t n_end = static_cast<int64_t>(r.out.coord.n) + r.out.size.n;
  for (int64_t n64 = r.out.coord.n; n64 < n_end; ++n64) {
    const int32_t n = CheckedCast<int32_t>(n64);
    const Roi out_batch(T4<int32_t>(n, r.out.coord.h, r.out.coord.w, r.out.coord.c),
                        T4<uint32_t>(1, r.out.size.h, r.out.size.w, r.out.size.c));
    const std::string batch_text = RegionText(out_batch);
    const int64_t h_end = static_cast<int64_t>(r.out.coord.h) + r.out.size.h;
    for (int64_t h64 = r.out.coord.h; h64 < h_end; h64 += rows_per_step) {
      const int32_t h = CheckedCast<int32_t>(h64);
      for (uint32_t cb = 0; cb < channel_blocks; cb += channel_blocks_per_step) {
        const int32_t in_c = r.in.coord.c + CheckedCast<int32_t>(4 * cb);
        const int32_t out_c = r.out.coord.c + CheckedCast<int32_t>(4 * cb);
        // The blocks of the step's input rows as the input holds them: every 8 columns of the
        // tile's aligned width, the padding ones too, which land in the output's padding.
        const uint32_t blocks =
            CheckedCast<uint32_t>(static_cast<uint64_t>(in_w / 8) * channel_blocks_per_step * rows_per_step);
        const T4<uint32_t> blk(1, blocks, 8, 4);
        std::shared_ptr<Tensor> x =
            MakeDoublingPseudoTensor(in, "Sub_" + in.name + RegionText(r.in), blk, blk, false,
                                     in.GetSramPositionOfRootCoord(config, T4<int32_t>(n, h, r.in.coord.w, in_c)));
        const SramPosition p = out.GetSramPositionOfRootCoord(config, T4<int32_t>(n, h, r.out.coord.w, out_c));
        const T4<uint32_t> pair_blk(1, blocks, 16, 4);
        std::shared_ptr<Tensor> y =
            MakeDoublingPseudoTensor(out, "Sub_odd_" + out.name + batch_text, blk, pair_blk, false, p);
        std::shared_ptr<Tensor> z = MakeDoublingPseudoTensor(out, "Sub_even_" + out.name + batch_text, blk, pair_blk,
                                                             false, p.Advance(&config, 1, out.sram_range));
        result.push_back(MakeWholeCopy("fetch_to_" + out.name + "_odd_cols", x, y));
        result.push_back(MakeWholeCopy("fetch_to_" + out.name + "_even_cols", x, z));
      }
    }

    const T4<uint32_t> al = out_batch.size.AlignCeil(out_alignment);
    const uint32_t out_channel_blocks = AlignCeil<uint32_t>(al.c, 4) / 4;
    const uint32_t row_blocks = AlignCeil<uint32_t>(al.w, 16) / 16;
    // The reorder's steps: the whole batch at once over whole rows of every channel block, else
    // the tile's channel blocks of one row at a time, or one channel block of a row.
    const uint32_t reorder_rows = whole_rows && whole_channels ? al.h : 1;
    const uint32_t reorder_channel_blocks = whole_rows ? out_channel_blocks : 1;
    for (uint32_t row = 0; row < al.h; row += reorder_rows) {
      for (uint32_t cb = 0; cb < out_channel_blocks; cb += reorder_channel_blocks) {
        const uint32_t blocks =
            CheckedCast<uint32_t>(static_cast<uint64_t>(reorder_channel_blocks) * row_blocks * reorder_rows);
        const T4<uint32_t> shape(al.n, blocks, 16, 4);
        const T4<int32_t> coord(out_batch.coord.n, out_batch.coord.h + CheckedCast<int32_t>(row), out_batch.coord.w,
                                out_batch.coord.c + CheckedCast<int32_t>(4 * cb));
        const SramPosition at = out.GetSramPositionOfRootCoord(config, coord);
        std::shared_ptr<Tensor> from =
            MakeDoublingPseudoTensor(out, "Input_of_interleaved_" + out.name, shape, shape, true, at);
        from->attributes->layout = LAYOUT_NHCW_8W4C_S2D;
        from->attributes->stage_flags[kLayoutDetermined] = true;
        std::shared_ptr<Tensor> to =
            MakeDoublingPseudoTensor(out, "Output_of_interleaved_" + out.name, shape, shape, true, at);
        to->attributes->layout = LAYOUT_NHCW_8W4C;
        to->attributes->stage_flags[kLayoutDetermined] = true;
        result.push_back(MakeReorderInst("reorder_to_interleave_w_" + out.name, from, to));
      }
    }

    for (const std::shared_ptr<Inst>& lowered : result) {
      lowered->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), lowered->OutputAt()->GetRealDim()));
      lowered->SetOriginalInst(original);
    }
  }
  return result;
}

}  // namespace

InstList Q7Q7AConfig::TransformReshape(const std::shared_ptr<Inst>& inst) const {
  const auto* reshape = dynamic_cast<const ReshapeInst*>(inst.get());
  if (inst->GetType() != RESHAPE || reshape == nullptr) QXDK_INTERNAL_ERROR();
  if (inst->GetInputNumber() != 1) FailNotSingleTensor();
  (void)inst->OutputAt();
  switch (reshape->reshape_mode_) {
    case 0:
      return LowerSpaceToDepth(*this, *reshape);
    case 2:
      return LowerReshapeDepthToSpace2x2(*this, *reshape);
    case 3:
      return LowerReshapeDepthToSpace1x2(*this, *reshape);
    case 6:
      if (reshape->GetViewMode()) return {inst};
      return LowerReinterpretCast(*this, *reshape);
    case 7:
      return LowerDoubleH(*this, *reshape);
    case 8:
      return LowerDoubleW(*this, inst);
    case 9:
      if (reshape->GetViewMode()) return {inst};
      QXDK_NOT_IMPLEMENTED("reshape with mode NHWC_REINTERPRET_CAST is not ddr layer");
    default:
      QXDK_NOT_IMPLEMENTED("reshape mode");
  }
}

}  // namespace qxdk
