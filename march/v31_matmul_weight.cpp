// The weight of the second generation's matrix multiply: B, a row of features in SRAM, read as an
// NCWH_32N4C weight where it lies when it can be, otherwise copied into the weight buffer first;
// before that, the SRAM rows behind an odd number of B's 4-channel groups are cleared.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/movement_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"
#include "march/v31_matrix_multiply.h"

namespace qxdk {

namespace {

// The slice groups (of the configuration's slice height) that a tensor's SRAM range touches.
uint32_t SliceGroupsOf(const V31Config& config, const Tensor& tensor) {
  const SramRange& range = tensor.sram_range;
  return AlignCeil<uint32_t>(range.slice_offset + range.size, config.slice_height) / config.slice_height;
}

T4<int32_t> Origin() { return T4<int32_t>(0, 0, 0, 0); }
T4<int32_t> Unit() { return T4<int32_t>(1, 1, 1, 1); }
T4<int32_t> EndOf(const T4<uint32_t>& dims) { return Origin() + dims; }

// B's blocks that hold the region: the region rounded up to B's load/store alignment, in blocks.
// Along C they are the 4-channel groups of the weight's channels, which are rounded up to 8: the
// copies into the weight buffer lay the groups of each block of kernels out one behind the other,
// so a block of kernels takes an even number of them, the last of an odd number of B's groups
// being the one the zero fill cleared.
T4<uint32_t> RegionBlocks(const Tensor& b, const Roi& b_roi, const MatmulBlocks& blocks) {
  T4<uint32_t> q = b_roi.size.AlignCeil(b.attributes->min_loadstore_alignment).DivCeil(blocks.b_block);
  q.c = std::max(q.c, AlignCeil<uint32_t>(b_roi.size.c, 8) / blocks.b_block.c);
  return q;
}

// The weight buffer's rows that the V31 copy puts into the slice groups behind the first one are
// moved, group by group, into the halves of the groups that the weight's 16-slice steps reach.
void AppendSramGroupMoves(const V31Config& config, const std::shared_ptr<Tensor>& weight_buffer, uint32_t block_rows,
                          std::vector<std::shared_ptr<Inst>>* result) {
  const int64_t sh = config.slice_height;
  int64_t rem = static_cast<int64_t>(weight_buffer->sram_position.slice_offset) + block_rows - sh;
  const uint32_t x = static_cast<uint32_t>(weight_buffer->sram_position.slice_id);
  uint32_t xo = x + 16;
  uint32_t k = 0;
  const T4<uint32_t> block(1, 2, 16, 8);
  while (rem > 0) {
    if (SliceGroupsOf(config, *weight_buffer) == 1) break;
    ++k;
    const uint32_t xi = x + 32 * k;
    xo += 16;
    const uint32_t xt = AlignFloor<uint32_t>(xo, 32);
    const uint32_t m = static_cast<uint32_t>(std::min(sh, rem));
    const T4<uint32_t> d(1, 2, 16, 8 * m);
    auto in =
        MakePseudoTensor(config, weight_buffer, d, block, d, SramRange::OneGroup(32, config.slice_height, xi),
                         SramPosition(static_cast<int32_t>(xi), 0), "Move_a_sram_group_input_" + weight_buffer->name);
    auto out =
        MakePseudoTensor(config, weight_buffer, d, block, d, SramRange::OneGroup(32, config.slice_height, xt),
                         SramPosition(static_cast<int32_t>(xt), 0), "Move_a_sram_group_output_" + weight_buffer->name);
    // Row 1 of the source blocks goes to one row of the target blocks: the output ends after
    // that row, so that it takes no more positions than the input supplies.
    const Roi written(T4<int32_t>(0, xo % 32 != 0 ? 1 : 0, 0, 0), T4<uint32_t>(1, 1, 16, 8 * m));
    auto move = MakeSliceFillInst("move_a_sram_group_" + weight_buffer->name + "_" + std::to_string(xi), {in}, {out},
                                  T4<int32_t>(0, 1, 0, 0), EndOf(d), T4<int32_t>(1, 2, 1, 1), written.coord,
                                  written.OuterEndCoord(), Unit());
    move->SetOutputWrittenRoi(written);
    result->push_back(move);
    rem -= m;
  }
}

}  // namespace

void PrepareMatmulWeight(const V31Config& config, const Inst& matmul, const std::shared_ptr<Tensor>& b,
                         const Roi& b_roi, std::vector<std::shared_ptr<Inst>>* result) {
  Tensor& root = *b->GetParentOrSelf();
  if (root.attributes->real_dim_mapper.empty()) FailRealDimNotSetInV31Config();
  if ((AlignCeil<uint32_t>(root.GetRealDim().c, 4) & 4) == 0) return;
  const MatmulBlocks blocks = GetMatmulBlocks(config);

  const SramPosition start = GetRootCoordPosition(config, *b, b_roi.coord);
  if (b_roi.coord.c != 0) QXDK_INTERNAL_ERROR();
  const uint32_t groups = AlignCeil<uint32_t>(b_roi.size.c, 4) / 4;

  // Read through blocks of 8 channels whose rows match B's rows, the first row of this view is the
  // one behind B's last 4-channel group, and so is the first row of each of its W blocks.
  std::shared_ptr<Tensor> zero = root.CreateChild(b_roi);
  zero->name = "set_some_constant_zero_" + b->name;
  zero->DetachFromParent();
  zero->attributes->layout = blocks.zero_fill_layout;
  zero->attributes->stage_flags[kLayoutDetermined] = true;
  zero->ResetFeatureType();
  zero->SetTensorType(kTensorFeature);
  zero->ResetTypedData(zero->GetElementType());
  const T4<uint32_t> q = RegionBlocks(*b, b_roi, blocks);
  zero->ResetRealDim(T4<uint32_t>(q.n, 2 * q.h, blocks.g * q.w, 8));
  zero->attributes->min_loadstore_alignment = T4<uint32_t>(1, 2, blocks.g, 8);
  const T4<uint32_t> q2 = b->GetAlignedDim().DivCeil(blocks.b_block);
  zero->SetAlignedDim(T4<uint32_t>(q2.n, 2 * q2.h, blocks.g * q2.w, 8 * q2.c));
  zero->sram_position = start.Advance(&config, static_cast<int32_t>(groups), b->sram_range);
  zero->sram_range = b->sram_range;

  std::shared_ptr<SetConstantInst> fill =
      MakeSetConstantInst("set_some_constant_zero_input_b_" + matmul.name, {}, {zero});
  fill->SetOutputWrittenRoi(Roi(Origin(), zero->GetRealDim()));
  fill->constant_value_ = 0;
  fill->constant_mode_ = 1;
  result->push_back(fill);
}

std::shared_ptr<Tensor> PrepareMatmulWeight(const V31Config& config, const Inst&, const std::shared_ptr<Tensor>& b,
                                            const Roi& b_roi, const std::shared_ptr<Tensor>& weight_buffer,
                                            std::vector<std::shared_ptr<Inst>>* result) {
  const MatmulBlocks blocks = GetMatmulBlocks(config);
  const uint32_t p = config.GetBlockSizeInWords(LAYOUT_NCWH_32N4C, b->GetElementBitSize());
  const SramRange& b_range = b->sram_range;
  const SramRange& wb_range = weight_buffer->sram_range;
  const SramPosition& wb_position = weight_buffer->sram_position;
  const T4<uint32_t> b_aligned = b->GetAlignedDim();
  const T4<uint32_t> region_weight_aligned =
      T4<uint32_t>(b_roi.size.w, 1, 1, b_roi.size.c).AlignCeil(T4<uint32_t>(32, 1, 1, 8));

  SramRange range;
  SramPosition position;
  T4<uint32_t> weight_aligned;
  const auto copy_fill = [&](const T4<uint32_t>& in_real, const T4<uint32_t>& in_aligned, const T4<uint32_t>& out_real,
                             const T4<int32_t>& out_begin, const T4<int32_t>& out_end) {
    auto in = MakePseudoTensor(config, b, in_real, blocks.a_block, in_aligned, b_range,
                               GetRootCoordPosition(config, *b, b_roi.coord), "Copy_input_" + b->name);
    auto out = MakePseudoTensor(config, weight_buffer, out_real, blocks.a_block, out_real, wb_range, wb_position,
                                "Copy_output_" + b->name);
    out->attributes->layout = in->GetLayout();
    out->attributes->stage_flags[kLayoutDetermined] = true;
    result->push_back(MakeSliceFillInst("Copy_" + b->name, {in}, {out}, Origin(), EndOf(in_real),
                                        T4<int32_t>(1, 2, 1, 1), out_begin, out_end, Unit()));
  };

  if (config.march == kMarchV31) {
    if (p != b_range.slice_width / 2u) QXDK_INTERNAL_ERROR();
    if (SliceGroupsOf(config, *b) == 1) {
      // Row 0 of each of B's blocks lies in its first 16 slices in the weight's arrangement.
      range = SramRange(p, b_range.slice_height, b_range.slice_id, SliceGroupsOf(config, *b));
      position = GetRootCoordPosition(config, *b, b_roi.coord);
      weight_aligned = T4<uint32_t>(b_aligned.w, 1, 1, b_aligned.c);
    } else {
      // Row 0 of each block goes to row 1 of the buffer's block, the first slice of the weight's
      // second 16-slice step; what passes the buffer's first slice group is moved after it.
      const T4<uint32_t> q = RegionBlocks(*b, b_roi, blocks);
      const T4<uint32_t> copy_dims = q * blocks.a_block;
      const T4<uint32_t> copy_aligned = b_aligned.DivCeil(blocks.b_block) * blocks.a_block;
      copy_fill(copy_dims, copy_aligned, copy_dims, T4<int32_t>(0, 1, 0, 0), EndOf(copy_dims));
      AppendSramGroupMoves(config, weight_buffer, copy_dims.DivCeil(blocks.a_block).reduceMultiply(), result);
      range = SramRange(p, wb_range.slice_height, wb_range.slice_id + 16u, SliceGroupsOf(config, *weight_buffer));
      position = SramPosition(wb_position.slice_id + 16, wb_position.slice_offset);
      weight_aligned = region_weight_aligned;
    }
  } else if (config.march == kMarchV3E) {
    if (p != b_range.slice_width) QXDK_INTERNAL_ERROR();
    if (b_roi.size.w <= 16) {
      range = SramRange(p, b_range.slice_height, b_range.slice_id, SliceGroupsOf(config, *b));
      position = GetRootCoordPosition(config, *b, b_roi.coord);
      weight_aligned = T4<uint32_t>(AlignCeil<uint32_t>(b_aligned.w, 32), 1, 1, b_aligned.c);
    } else {
      // Row 0 of each of B's W blocks holds 16 outputs; two of them in a row make one weight block.
      if (b->GetParentOrSelf()->GetRealDim().h != 1) QXDK_INTERNAL_ERROR("matmul input b shape.h should be 1");
      const T4<uint32_t> q = RegionBlocks(*b, b_roi, blocks);
      if (q.h != 1) QXDK_INTERNAL_ERROR();
      const T4<uint32_t> q2 = b_aligned.DivCeil(blocks.b_block);
      const T4<uint32_t> copy_dims(q.n, 2 * q.w, blocks.g, 8 * q.c);
      const T4<uint32_t> copy_aligned(q2.n, 2 * q2.w, blocks.g * q2.h, 8 * q2.c);
      const T4<uint32_t> out_dims(q.n, AlignCeil<uint32_t>(q.w, 2), blocks.g, 8 * q.c);
      // The target covers whole blocks; the copy fills one of its rows per W block of B, so an
      // odd count leaves the last row alone instead of reading past B's region for it.
      copy_fill(copy_dims, copy_aligned, out_dims, Origin(), EndOf(T4<uint32_t>(q.n, q.w, blocks.g, 8 * q.c)));
      range = SramRange(p, wb_range.slice_height, wb_range.slice_id, SliceGroupsOf(config, *weight_buffer));
      position = SramPosition(wb_position.slice_id, wb_position.slice_offset);
      weight_aligned = region_weight_aligned;
    }
  } else {
    QXDK_UNREACHABLE("");
  }

  std::shared_ptr<Tensor> weight = weight_buffer->Clone();
  weight->DetachFromParent();
  weight->name = "Weight_" + b->name;
  weight->ResetRealDim(T4<uint32_t>(b_roi.size.w, 1, 1, AlignCeil<uint32_t>(b_roi.size.c, 8)));
  weight->SetAlignedDim(weight_aligned);
  const T4<uint32_t> block = GetLayoutBlockShape(LAYOUT_NCWH_32N4C);
  TensorAttributes& a = *weight->attributes;
  a.min_sram_layout_alignment = block;
  a.min_loadstore_alignment = block;
  a.stage_dim_a = block;
  weight->SetTensorType(kTensorSramBuffer);
  weight->ResetFeatureType();
  a.layout = LAYOUT_NCWH_32N4C;
  a.stage_flags[kLayoutDetermined] = true;
  weight->sram_range = range;
  weight->sram_position = position;
  return weight;
}

}  // namespace qxdk
