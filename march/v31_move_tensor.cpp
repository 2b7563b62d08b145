// The second generation's lowering of tensor moves: one slice fill between two views that re-read
// the input's and the output's SRAM block by block in the basic two-row layout of their order.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/inst.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/march_config.h"
#include "march/v31_config.h"
#include "march/v31_lowering_helpers.h"
#include "march/v31_sram_views.h"

namespace qxdk {
namespace {

constexpr int32_t kMoveWorkMode = 6;

// The blocks of a tensor's layout: its block shape, the blocks that hold real data and the blocks
// of its aligned extent.
struct BlockCounts {
  T4<uint32_t> block;
  T4<uint32_t> counts;
  T4<uint32_t> aligned_counts;
};

BlockCounts CountBlocks(const Tensor& tensor) {
  BlockCounts b;
  b.block = tensor.GetAlignmentDim();
  b.counts = tensor.GetRealDim().DivCeil(b.block);
  b.aligned_counts = tensor.GetAlignedDim().DivExactly(b.block);
  return b;
}

// `roi` (root coordinates) of `tensor` as a box of whole blocks of shape `view_block`: its start
// must lie on a block boundary of `block`, its size is rounded up to whole blocks.
Roi ToViewBlocks(const Tensor& tensor, const Roi& roi, const T4<uint32_t>& block, const T4<uint32_t>& view_block,
                 const char* message) {
  const T4<int32_t> offset = tensor.root_offset;
  if (roi.coord.n < offset.n || roi.coord.h < offset.h || roi.coord.w < offset.w || roi.coord.c < offset.c) {
    QXDK_INTERNAL_ERROR(message);
  }
  const T4<int32_t> begin = (roi.coord - offset).DivExactly(block) * view_block;
  return Roi(begin, roi.size.DivCeil(block) * view_block);
}

}  // namespace

std::shared_ptr<Tensor> MakeMoveView(const std::shared_ptr<Tensor>& tensor, uint32_t layout, const T4<uint32_t>& block,
                                     const T4<uint32_t>& counts, const T4<uint32_t>& aligned_counts) {
  const int32_t kind = tensor->GetTensorType();
  if (kind != kTensorFeature && kind != kTensorLiteralFeature && kind != kTensorSramBuffer) {
    QXDK_NOT_IMPLEMENTED("maybe need pad data");
  }
  std::shared_ptr<Tensor> view = tensor->Clone();
  view->DetachFromParent();
  view->ResetFeatureType();
  view->name = "MV_" + tensor->name;
  TensorAttributes& a = *view->attributes;
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  // A layer group's alignment block is in the tensor's own blocks: kept as it is, a block of
  // (1, 1, 1, 256) would stretch a two-row view's region 32 blocks along C, and the window would
  // run round its ring more than once. The view takes as many of its own blocks instead.
  if (view->alignment_override.reduceMultiply() != 0) {
    view->alignment_override = view->alignment_override.DivCeil(tensor->GetAlignmentDim()) * block;
  }
  view->ResetRealDim(block * counts);
  view->SetAlignedDim(block * aligned_counts);
  SetViewAlignments(*view, block);
  return view;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformMoveTensor(const V31Config& config,
                                                                  const std::shared_ptr<Inst>& inst) {
  if (inst->GetType() != MOVE_TENSOR) QXDK_INTERNAL_ERROR("here must be mode tensor ir");
  const std::shared_ptr<Tensor>& in = inst->inputs.at(0);
  const std::shared_ptr<Tensor>& out = inst->outputs.at(0);
  const uint32_t in_layout = in->GetLayout();
  const uint32_t out_layout = out->GetLayout();
  const BlockCounts in_blocks = CountBlocks(*in);
  const BlockCounts out_blocks = CountBlocks(*out);
  const std::vector<Roi> rois = inst->InferInputRoisBackward({inst->GetOutputWrittenRoi()});

  const std::vector<uint32_t> equivalent = FindEquivalentLayouts(in_layout);
  if (std::find(equivalent.begin(), equivalent.end(), out_layout) == equivalent.end()) {
    QXDK_NOT_IMPLEMENTED("transform pad tensor to reorder");
  }
  // The views read the input's blocks as two-row blocks, which fill one slice group: 256 bytes,
  // 128 on doraq-e. A block of another width would need one fill per piece.
  const uint32_t group_units = config.march == kMarchV3E ? 16 : 32;
  if (TensorBlockUnits(*in, config) != group_units) {
    QXDK_NOT_IMPLEMENTED("move tensor need split into some slice fill insts, because slice width problem");
  }

  const uint32_t in_view_layout =
      config.GetLayoutBySeriesAndElementType(L_2H_16W_8C, in->GetElementType(), GetLayoutOrderType(in_layout));
  const uint32_t out_view_layout =
      config.GetLayoutBySeriesAndElementType(L_2H_16W_8C, out->GetElementType(), GetLayoutOrderType(out_layout));
  const T4<uint32_t> view_block = GetLayoutBlockShape(in_view_layout);
  std::shared_ptr<Tensor> in_view =
      MakeMoveView(in, in_view_layout, view_block, in_blocks.counts, in_blocks.aligned_counts);
  std::shared_ptr<Tensor> out_view =
      MakeMoveView(out, out_view_layout, view_block, out_blocks.counts, out_blocks.aligned_counts);

  const Roi in_box =
      ToViewBlocks(*in, rois.at(0), in_blocks.block, view_block, "needed input roi exceed output real dim?");
  const Roi out_box =
      ToViewBlocks(*out, rois.at(1), out_blocks.block, view_block, "output written roi exceed output real dim?");
  const T4<int32_t> unit(1, 1, 1, 1);
  auto fill = MakeSliceFillInst("MV_" + inst->name, {in_view}, {out_view}, in_box.coord, in_box.OuterEndCoord(), unit,
                                out_box.coord, out_box.OuterEndCoord(), unit);
  fill->work_mode_ = kMoveWorkMode;
  fill->SetOutputWrittenRoi(out_box);
  return {fill};
}

}  // namespace qxdk
