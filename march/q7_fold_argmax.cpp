// The first generation's lowering of the fold argmax result: the two-channel argmax result, whose
// 32W2C blocks each have the size of two 8W4C blocks, is re-read as 8W4C blocks and moved half
// block by half block into the output.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/inst.h"
#include "inst/movement_insts.h"
#include "inst/tensor.h"
#include "march/q7_lowering_helpers.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// The slices between the two 32-byte halves of one 32W2C block.
constexpr int32_t kHalfBlockSlices = 8;

// The slice groups that `rows` rows from the start of a group take.
uint32_t GroupsFor(uint64_t rows, uint32_t slice_height) {
  return static_cast<uint32_t>((rows + slice_height - 1) / slice_height);
}

// A new root over the SRAM at `position` of `range`, in the layout of `base`: named `prefix` +
// the name of `base`, a feature of `dims` whose aligned dims and all four alignments are
// `aligned`.
std::shared_ptr<Tensor> MakeFoldTensor(Tensor& base, const std::string& prefix, const T4<uint32_t>& dims,
                                       const T4<uint32_t>& aligned, const SramRange& range,
                                       const SramPosition& position) {
  std::shared_ptr<Tensor> view = base.Clone();
  view->DetachFromParent();
  view->name = prefix + base.name;
  view->SetTensorType(kTensorFeature);
  view->ResetRealDim(dims);
  view->SetAlignedDim(aligned);
  SetBlockAlignments(*view, aligned);
  view->sram_range = range;
  view->sram_position = position;
  return view;
}

std::shared_ptr<Inst> MakeMove(const std::string& name, const std::shared_ptr<Tensor>& from,
                               const std::shared_ptr<Tensor>& to) {
  auto move = MakeMoveTensorInst(name, from, to);
  move->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), to->GetRealDim()));
  return move;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformFoldArgmaxResult(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != FOLD_ARGMAX_RESULT) QXDK_INTERNAL_ERROR("inst type error");
  Tensor& in = *inst->InputAt(0);
  Tensor& out = *inst->OutputAt(0);
  if (in.GetLayout() != LAYOUT_NHWC_32W2C) QXDK_INTERNAL_ERROR("fold argmax result input layout error");
  if (out.GetLayout() != LAYOUT_NHCW_8W4C) QXDK_INTERNAL_ERROR("fold argmax result output layout error");
  const T4<uint32_t> aligned = in.GetAlignedDim();
  if (aligned.c != 2) QXDK_INTERNAL_ERROR("argmax result shape.c must be 2");

  // The input's slice groups read with half the slice step: each 32W2C row of a group becomes an
  // 8W4C row of one group (its first 32 bytes) and one of the next (its last 32 bytes).
  const SramRange& in_range = in.sram_range;
  if (!in_range.IsValid(this)) QXDK_INTERNAL_ERROR("Tensor ", in.name, "'s sram range is invalid.");
  const uint32_t in_groups =
      GroupsFor(static_cast<uint64_t>(in_range.slice_offset) + in_range.size, in_range.slice_height);
  const SramRange half_range(in_range.slice_width >> 1, in_range.slice_height, in_range.slice_id, 2 * in_groups);
  if (GroupsFor(half_range.size, half_range.slice_height) != 2) {
    QXDK_INTERNAL_ERROR("only 2 groups");
  }
  if (in.attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
  const uint32_t width = in.GetRealDim().w;

  // The output's rows may be wider than the folded input's (its allocation widened them to roll
  // with the tensors it shares slices with): every view of it steps from row to row by its own
  // aligned W, never by the input's.
  const uint32_t out_w = out.GetAlignedDim().w;
  // Where this instruction writes: in a tile of a layer group the output may be the whole tensor
  // the tiles share, and the tile's rows start at its written region, not at the tensor's start.
  const Roi written = inst->GetOutputWrittenRoi();
  const SramPosition out_start = out.GetSramPositionOfRootCoord(*this, written.coord);
  // A tile that takes its first rows from those an earlier tile left in SRAM writes from a later
  // row than its input begins: the moves start at the input's row of the first written one, and
  // the rows before it, which hold the earlier tile's folded values already, are not moved again.
  const int32_t skipped = in.IsRoot() ? 0 : std::max(0, written.coord.h - in.root_offset.h);
  if (static_cast<uint32_t>(skipped) >= aligned.h) QXDK_INTERNAL_ERROR("fold argmax result writes past its input");
  if (skipped != 0 && aligned.n != 1) QXDK_INTERNAL_ERROR("fold argmax result of a batch written from a later row");
  const uint32_t rows = aligned.h - static_cast<uint32_t>(skipped);
  const uint32_t blocks = AlignCeil(aligned.w, 32u) / 32;
  const SramPosition in_start = in.sram_position.Advance(this, skipped * static_cast<int32_t>(blocks), half_range);

  std::vector<std::shared_ptr<Inst>> result;
  if (width % 32 <= 16) {
    // One move per 16 input columns, that is per half block; the output's blocks follow in order.
    const uint32_t pieces = AlignCeil(width, 16u) / 16;
    const T4<uint32_t> from_aligned{aligned.n, rows, aligned.w / 4, 4};
    const T4<uint32_t> to_aligned{aligned.n, rows, std::max(8 * pieces, out_w), 4};
    const T4<uint32_t> piece{aligned.n, rows, 8, 4};
    for (uint32_t i = 0; i < pieces; ++i) {
      SramPosition source = in_start.Advance(this, static_cast<int32_t>(i / 2), half_range);
      if (i % 2 == 1) source.slice_id += kHalfBlockSlices;
      const SramPosition target = out_start.Advance(this, static_cast<int32_t>(i), out.sram_range);
      const std::string index = std::to_string(i);
      auto from = MakeFoldTensor(out, "From" + index + "_", piece, from_aligned, half_range, source);
      auto to = MakeFoldTensor(out, "To" + index + "_", piece, to_aligned, out.sram_range, target);
      result.push_back(MakeMove("Move" + index + "_" + inst->name, from, to));
    }
    return result;
  }

  // Both halves of every block are used: all first halves go to the even output blocks in one
  // move, all second halves to the odd ones in another.
  if (out_w > 16 * blocks) {
    // The output's rows are wider than the 2 x blocks output blocks one input row fills, so the
    // blocks of consecutive rows are not adjacent: two moves per row, each from the row's half
    // blocks to every other output block of that row.
    const T4<uint32_t> row_half{1, blocks, 8, 4};
    const T4<uint32_t> row_wide{1, blocks, 16, 4};
    const uint32_t out_row_blocks = out_w / 8;
    const uint32_t out_h = out.GetAlignedDim().h;
    for (uint32_t n = 0; n < aligned.n; ++n) {
      for (uint32_t h = 0; h < rows; ++h) {
        const auto in_row = static_cast<int32_t>((uint64_t{n} * aligned.h + h) * blocks);
        const auto out_row = static_cast<int32_t>((uint64_t{n} * out_h + h) * out_row_blocks);
        const std::string index = std::to_string(n) + "_" + std::to_string(h);
        const SramPosition left_start = in_start.Advance(this, in_row, half_range);
        SramPosition right_start = left_start;
        right_start.slice_id += kHalfBlockSlices;
        const SramPosition odd_start = out_start.Advance(this, out_row, out.sram_range);
        const SramPosition even_start = out_start.Advance(this, out_row + 1, out.sram_range);
        auto left = MakeFoldTensor(out, "LEFT" + index + "_", row_half, row_half, half_range, left_start);
        auto odd = MakeFoldTensor(out, "ODD" + index + "_", row_half, row_wide, out.sram_range, odd_start);
        result.push_back(MakeMove("MoveL" + index + "_" + inst->name, left, odd));
        auto right = MakeFoldTensor(out, "RIGHT" + index + "_", row_half, row_half, half_range, right_start);
        auto even = MakeFoldTensor(out, "EVEN" + index + "_", row_half, row_wide, out.sram_range, even_start);
        result.push_back(MakeMove("MoveR" + index + "_" + inst->name, right, even));
      }
    }
    return result;
  }
  const T4<uint32_t> half{aligned.n, rows * blocks, 8, 4};
  const T4<uint32_t> wide{aligned.n, rows * blocks, 16, 4};
  auto left = MakeFoldTensor(out, "LEFT_", half, half, half_range, in_start);
  auto odd = MakeFoldTensor(out, "ODD_", half, wide, out.sram_range, out_start);
  result.push_back(MakeMove("MoveL_" + inst->name, left, odd));
  SramPosition right_start = in_start;
  right_start.slice_id += kHalfBlockSlices;
  auto right = MakeFoldTensor(out, "RIGHT_", half, half, half_range, right_start);
  auto even = MakeFoldTensor(out, "EVEN_", half, wide, out.sram_range, out_start.Advance(this, 1, out.sram_range));
  result.push_back(MakeMove("MoveR_" + inst->name, right, even));
  return result;
}

}  // namespace qxdk
