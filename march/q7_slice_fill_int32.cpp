// The first generation's slice fill of int32 elements: the hardware's slice fill cannot take
// 32-bit data, so the slice is copied one 8-channel block at a time, one SRAM move per batch
// item, channel block, selected row and selected column.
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
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/q7q7a_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

// A root copy of `tensor` that is one 8-channel block; each move places a copy of it.
std::shared_ptr<Tensor> MakeInt32BlockView(const std::shared_ptr<Tensor>& tensor) {
  std::shared_ptr<Tensor> view = tensor->Clone();
  view->DetachFromParent();
  if (!view->IsRoot()) QXDK_INTERNAL_ERROR();
  view->ResetFeatureType();
  const T4<uint32_t> block(1, 1, 1, 8);
  view->ResetRealDim(block);
  view->SetAlignedDim(block);
  view->attributes->min_sram_layout_alignment = block;
  view->attributes->min_loadstore_alignment = block;
  return view;
}

// A copy of the block view `view`, named `name`, at `position`.
std::shared_ptr<Tensor> PlaceBlock(const std::shared_ptr<Tensor>& view, std::string name,
                                   const SramPosition& position) {
  std::shared_ptr<Tensor> block = view->Clone();
  block->DetachFromParent();
  block->name = std::move(name);
  block->sram_position = position;
  return block;
}

// The SRAM rows from the first block of a region to its block at `blocks` (n, h, w, channel block):
// the tensor's own strides, so that a region narrower than the tensor is walked as the tensor
// holds it.
int32_t RowOffset(const T4<uint32_t>& steps, uint64_t n, uint64_t h, uint64_t w, uint64_t channel_block) {
  return CheckedCast<int32_t>(n * steps.n + h * steps.h + w * steps.w + channel_block * steps.c);
}

// -1 stands for a step of 1.
uint32_t StepOf(int32_t step) { return step == -1 ? 1 : CheckedCast<uint32_t>(step); }

}  // namespace

std::vector<std::shared_ptr<Inst>> Q7Q7AConfig::TransformSliceFillInt32(const std::shared_ptr<Inst>& inst) const {
  const auto* fill = dynamic_cast<const SliceFillInst*>(inst.get());
  if (inst->GetType() != SLICE_FILL || fill == nullptr) QXDK_INTERNAL_ERROR("must be slicefill inst");
  if (fill->GetInputNumber() != 1 || fill->GetOutputNumber() != 1 || fill->inputs[0]->GetLayout() != LAYOUT_NCHW_8C ||
      fill->outputs[0]->GetLayout() != LAYOUT_NCHW_8C) {
    QXDK_INTERNAL_ERROR("invalid slicefill inst for int32 output");
  }
  const std::shared_ptr<Tensor>& in = fill->inputs[0];
  const std::shared_ptr<Tensor>& out = fill->outputs[0];

  const Roi roi = fill->GetOutputWrittenRoi();
  const Roi in_roi = fill->InferInputRoisBackward({roi}).at(0);
  const T4<uint32_t> s = in_roi.size.AlignCeil(in->GetMinAlignment());
  const T4<uint32_t> t = roi.size.AlignCeil(out->GetMinAlignment());
  const uint32_t b = GetLayoutBlockShape(in->GetLayout()).c;
  const uint32_t in_blocks = DivExactly(s.c, b);
  // The written channels must be whole blocks as well.
  static_cast<void>(DivExactly(t.c, b));

  const std::shared_ptr<Tensor> in_view = MakeInt32BlockView(in);
  const std::shared_ptr<Tensor> out_view = MakeInt32BlockView(out);
  const SramPosition in_pos = in->GetSramPositionOfCoordEx(*this, in_roi.coord, true);
  const SramPosition out_pos = out->GetSramPositionOfCoordEx(*this, roi.coord, true);
  const T4<uint32_t> in_steps = in->GetSramByteSteps(*this);
  const T4<uint32_t> out_steps = out->GetSramByteSteps(*this);
  const uint32_t step_h = StepOf(fill->step_.h);
  const uint32_t step_w = StepOf(fill->step_.w);
  Inst* original = fill->original_inst != nullptr ? fill->original_inst.get() : inst.get();

  std::vector<std::shared_ptr<Inst>> result;
  for (uint32_t n = 0; n < s.n; ++n) {
    for (uint32_t j = 0; j < in_blocks; ++j) {
      for (uint32_t h = 0; h < s.h; h += step_h) {
        for (uint32_t w = 0; w < s.w; w += step_w) {
          if (w >= in_roi.size.w) continue;
          const uint32_t row = h / step_h;
          const uint32_t column = w / step_w;
          if (static_cast<int64_t>(row) >= static_cast<int64_t>(roi.coord.h) + roi.size.h ||
              static_cast<int64_t>(n) >= static_cast<int64_t>(roi.coord.n) + roi.size.n ||
              static_cast<int64_t>(b) * j >= static_cast<int64_t>(roi.coord.c) + roi.size.c) {
            QXDK_INTERNAL_ERROR();
          }
          const std::string suffix = "_n" + std::to_string(n) + "_h" + std::to_string(h) + "_w" + std::to_string(w) +
                                     "_c" + std::to_string(b * j);
          const SramPosition from = in_pos.Advance(this, RowOffset(in_steps, n, h, w, j), in->sram_range);
          const SramPosition to = out_pos.Advance(this, RowOffset(out_steps, n, row, column, j), out->sram_range);
          std::shared_ptr<Tensor> a = PlaceBlock(in_view, in->name + suffix, from);
          std::shared_ptr<Tensor> c = PlaceBlock(out_view, out->name + suffix, to);
          auto move = MakeMoveTensorInst(fill->name + suffix, a, c);
          move->SetOutputWrittenRoi(Roi(T4<int32_t>(0, 0, 0, 0), c->GetRealDim()));
          move->SetOriginalInst(original);
          move->pe_number = fill->pe_number;
          move->core_id = fill->core_id;
          result.push_back(move);
        }
      }
    }
  }
  return result;
}

}  // namespace qxdk
