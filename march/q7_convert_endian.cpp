// The first generation's endian conversion lowering. The hardware has no byte swap: the 32-bit
// data of the input and the output, in NCHW_8C, are seen as int8 NHCW_8W4C tensors in which a
// block of 8 channels of one row becomes 8 columns of 4 bytes, and every pair of rows (8 view
// channels) goes through one convolution whose weight sends each byte to its swapped place.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "common/sram_range.h"
#include "common/t4.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// The extent (n, h, w, c) of 32-bit NCHW_8C data as the endian view counts it: one h entry per
// block of 8 channels, eight w entries per column (one per channel of the block) and four c
// entries per row (one per byte of an element).
T4<uint32_t> EndianExtent(const T4<uint32_t>& dims) {
  return T4<uint32_t>::FromUint64(dims.n, AlignCeil(dims.c, 8u) / 8, uint64_t{8} * dims.w, uint64_t{4} * dims.h);
}

// A root over the storage of `tensor` (its name, SRAM range and position) that rereads the
// region `region` as int8 NHCW_8W4C data.
std::shared_ptr<Tensor> MakeEndianView(const Roi& region, const std::shared_ptr<Tensor>& tensor) {
  const T4<uint32_t> aligned = tensor->GetAlignedDim();
  std::shared_ptr<Tensor> view = tensor->Clone();
  view->DetachFromParent();
  view->ResetFeatureType();
  if (!view->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  TensorAttributes& a = *view->attributes;
  a.layout = LAYOUT_NHCW_8W4C;
  a.stage_flags[kLayoutDetermined] = true;
  view->ResetRealDim(EndianExtent(region.size));
  view->SetAlignedDim(EndianExtent(aligned));
  a.element_type = ELEMENT_TYPE_INT8;
  const T4<uint32_t> block(1, 1, 8, 4);
  a.min_sram_layout_alignment = block;
  a.min_loadstore_alignment = block;
  view->SetShift(0);
  return view;
}

// The part of the endian view `view` that holds rows `row` and `row` + 1 of the region (`channels`
// 8) or its single last row (`channels` 4): its channels start at the view's `row`-th block of 4
// channels, counted from `start`, the SRAM position of the region's first element.
std::shared_ptr<Tensor> MakeRowPairView(const Q7Q7AConfig& march, const std::shared_ptr<Tensor>& view, uint32_t row,
                                        uint32_t channels, const SramPosition& start) {
  std::shared_ptr<Tensor> pair = view->Clone();
  pair->DetachFromParent();
  pair->name = view->name + "_h" + std::to_string(row);
  if (pair->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& d = view->GetRealDim();
  pair->ResetRealDim(T4<uint32_t>(d.n, d.h, d.w, channels));
  pair->SetAlignedDim(view->GetAlignedDim());
  const uint64_t offset = uint64_t{row} * pair->GetSramByteSteps(march).c;
  pair->sram_position = start.Advance(&march, CheckedCast<int32_t>(offset), pair->sram_range);
  return pair;
}

// The part of the endian view `view` of a region one row high that holds its blocks of 8
// channels `first` to `first` + 2 * `pairs` - 1, two at a time: in a tensor one row high a block
// follows the one before as a row follows a row, so two blocks are the two rows of a pair and
// the view's h counts pairs.
std::shared_ptr<Tensor> MakeBlockPairView(const Q7Q7AConfig& march, const std::shared_ptr<Tensor>& view, uint32_t first,
                                          uint32_t pairs, const SramPosition& start) {
  std::shared_ptr<Tensor> pair = view->Clone();
  pair->DetachFromParent();
  pair->name = view->name + "_c" + std::to_string(8 * first);
  if (pair->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& d = view->GetRealDim();
  const T4<uint32_t>& aligned = view->GetAlignedDim();
  pair->ResetRealDim(T4<uint32_t>(d.n, pairs, d.w, 8));
  pair->SetAlignedDim(T4<uint32_t>(aligned.n, pairs, aligned.w, 8));
  const uint64_t offset = uint64_t{first} * view->GetSramByteSteps(march).h;
  pair->sram_position = start.Advance(&march, CheckedCast<int32_t>(offset), pair->sram_range);
  return pair;
}

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformConvertEndian(const std::shared_ptr<Inst>& inst) const {
  if (inst->GetType() != CONVERT_ENDIAN) QXDK_INTERNAL_ERROR("must be convert_endian inst");
  if (inst->GetInputNumber() != 3 || inst->GetOutputNumber() != 1) QXDK_INTERNAL_ERROR("invalid convert_endian inst");
  const std::shared_ptr<Tensor>& x = inst->inputs[0];
  const std::shared_ptr<Tensor>& y = inst->outputs[0];
  if (x->GetLayout() != LAYOUT_NCHW_8C || y->GetLayout() != LAYOUT_NCHW_8C) QXDK_INTERNAL_ERROR();

  const Roi roi = inst->GetOutputWrittenRoi();
  const std::shared_ptr<Tensor> a = MakeEndianView(roi, x);
  const std::shared_ptr<Tensor> b = MakeEndianView(roi, y);
  const std::shared_ptr<Tensor>& weight = inst->inputs[1];
  const std::shared_ptr<Tensor>& bias = inst->inputs[2];
  if (weight->GetParentOrSelf()->attributes->real_dim_mapper.empty()) ReportMissingDimVectorMapper();
  const T4<uint32_t>& kernel = weight->GetRealDim();
  Inst* original = inst->original_inst != nullptr ? inst->original_inst.get() : inst.get();

  std::vector<std::shared_ptr<Inst>> result;
  const auto convert = [&](std::shared_ptr<Tensor> in_pair, std::shared_ptr<Tensor> out_pair) {
    auto conv = std::make_shared<ConvInst>(inst->name + "_conv", std::move(in_pair), weight, bias, nullptr,
                                           std::move(out_pair), HwPair<uint32_t>{kernel.h, kernel.w},
                                           HwPair<int32_t>{0, 0}, HwPair<uint32_t>{1, 1}, 1u);
    conv->conv_type = NORMAL;
    conv->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), conv->outputs[0]->GetRealDim()));
    conv->SetOriginalInst(original);
    conv->core_id = inst->core_id;
    conv->pe_number = inst->pe_number;
    result.push_back(conv);
  };
  if (roi.size.h == 0) return result;
  const SramPosition x_start = x->GetSramPositionOfRootCoord(*this, roi.coord);
  const SramPosition y_start = y->GetSramPositionOfRootCoord(*this, roi.coord);
  // A region one row high of a tensor whose blocks follow each other row by row (one row high
  // itself) is converted two blocks at a time, an odd last block with the block before it; a
  // single row would write its second half over the first row of the next block.
  const uint32_t blocks = a->GetRealDim().h;
  const T4<uint32_t> a_steps = a->GetSramByteSteps(*this);
  const T4<uint32_t> b_steps = b->GetSramByteSteps(*this);
  if (roi.size.h == 1 && roi.size.n == 1 && blocks >= 2 && a_steps.h == a_steps.c && b_steps.h == b_steps.c) {
    convert(MakeBlockPairView(*this, a, 0, blocks / 2, x_start), MakeBlockPairView(*this, b, 0, blocks / 2, y_start));
    if (blocks % 2 == 1) {
      convert(MakeBlockPairView(*this, a, blocks - 2, 1, x_start), MakeBlockPairView(*this, b, blocks - 2, 1, y_start));
    }
    return result;
  }
  for (uint32_t i = 0; i < roi.size.h; i += 2) {
    // The convolution always writes the 8 channels the weight maps, two rows of every block: a
    // single last row would have its second half land on the row after the region, which in a
    // tensor without rows between its blocks is the next block's first row. An odd last row is
    // therefore converted together with the row before it, which is written again with the
    // same bytes (the input is another tensor). Only a region of one row is left single; the
    // convolution takes its channel counts from the weight instead.
    const bool odd_last = i == roi.size.h - 1;
    const bool single = odd_last && roi.size.h == 1;
    const uint32_t row = odd_last && !single ? i - 1 : i;
    const uint32_t channels = single ? 4 : 8;
    std::shared_ptr<Tensor> in_pair = MakeRowPairView(*this, a, row, channels, x_start);
    std::shared_ptr<Tensor> out_pair = MakeRowPairView(*this, b, row, channels, y_start);
    if (single) {
      in_pair->attributes->broadcast_flags = T4<uint32_t>(0, 0, 0, 1);
      out_pair->attributes->broadcast_flags = T4<uint32_t>(0, 0, 0, 1);
    }
    convert(std::move(in_pair), std::move(out_pair));
  }
  return result;
}

}  // namespace qxdk
