// SRAM views and operand footprints for layer groups.
#include "inst/layer_group_sram_views.h"

#include <algorithm>
#include <vector>

#include "common/report.h"
#include "inst/inst.h"
#include "inst/roi_inference.h"
#include "inst/tensor.h"

namespace qxdk {
namespace {

// Builds child tensors that carry the SRAM range and position an allocator chose, and works out
// the sizes and slice intervals a layer group needs. Region views go through one helper, which
// picks the entry of a given buffer and applies the group's alignment override if there is one;
// the whole-tensor view instead requires a single buffer. The largest-tile path turns a channel
// split plan into one output region, lets ROI inference spread it to all operands, and stores each
// aligned size. That path writes the split into the shared inference options, so they stay changed
// after it returns.
std::shared_ptr<Tensor> PlaceView(const LayerGroupAlignmentOverrides& group, const SramAllocatorResults& results,
                                  Tensor& tensor, const Roi& region, uint32_t buffer) {
  std::shared_ptr<Tensor> view = tensor.CreateChild(region);
  if (const std::optional<T4<uint32_t>> block = group.GetAlignmentOverride(tensor)) {
    // Without an override the view keeps the aligned dims CreateChild gave it. With a C block of
    // 16, a region of 20 channels gets an aligned C of 32.
    view->SetAlignedDim(region.size.AlignCeil(*block));
    view->alignment_override = *block;
  }
  // The checked access throws std::out_of_range when the tensor has no such buffer, rather than
  // reading past the list.
  view->sram_range = results.GetRanges(tensor).at(buffer);
  view->sram_position = results.GetPositions(tensor).at(buffer);
  return view;
}

}  // namespace

std::shared_ptr<Tensor> MakeAllocatedSramView(const SramAllocatorResults& results, Tensor& tensor) {
  const std::vector<SramRange>& ranges = results.GetRanges(tensor);
  const std::vector<SramPosition>& positions = results.GetPositions(tensor);
  // A double-buffered tensor has no single place: its views come from MakeAllocatedSramViewOfRoi.
  if (ranges.size() != 1) QXDK_INTERNAL_ERROR("invalid allocated size.");
  if (positions.size() != 1) QXDK_INTERNAL_ERROR("invalid allocated size.");
  // The dim vector is checked before GetRealDim is used to size the view.
  if (tensor.attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
  std::shared_ptr<Tensor> view = tensor.CreateChild(Roi(T4<int32_t>(0, 0, 0, 0), tensor.GetRealDim()));
  // The aligned dims come from the allocator's record and not from a group override, so the view
  // matches the space that was reserved.
  view->SetAlignedDim(results.GetAllocatedDim(tensor));
  view->sram_range = ranges[0];
  view->sram_position = positions[0];
  return view;
}

std::shared_ptr<Tensor> MakeAllocatedSramViewOfRoi(const LayerGroupAlignmentOverrides& group,
                                                   const SramAllocatorResults& results, Tensor& tensor,
                                                   const Roi& region, uint32_t buffer) {
  return PlaceView(group, results, tensor, region, buffer);
}

std::shared_ptr<Tensor> MakeAllocatedSramViewOfRoi(const LayerGroupAlignmentOverrides& group,
                                                   const SramAllocatorResults& results, Tensor& tensor,
                                                   const Roi& region, uint32_t buffer, const std::string& name) {
  std::shared_ptr<Tensor> view = PlaceView(group, results, tensor, region, buffer);
  view->name = name;
  return view;
}

void AddTouchedSliceIntervals(const std::vector<SramRange>& ranges, std::set<std::pair<int32_t, int32_t>>& set) {
  if (ranges.size() > 2) QXDK_INTERNAL_ERROR("A tensor touched more than two ranges ?");
  // Both ends are inclusive, and they are made signed to match the pairs of the set.
  auto interval = [](const SramRange& r) {
    return std::make_pair(static_cast<int32_t>(r.slice_id), static_cast<int32_t>(r.GetLastSlice()));
  };
  if (ranges.size() == 1) {
    set.insert(interval(ranges[0]));
  } else if (ranges.size() == 2) {
    const auto [f1, l1] = interval(ranges[0]);
    const auto [f2, l2] = interval(ranges[1]);
    // The comparison is strict, so a shared slice counts as overlap: [0,3] and [4,7] stay two
    // intervals, while [0,4] and [4,7] become [0,7]. The ranges may come in either order.
    if (l1 < f2 || l2 < f1) {
      set.emplace(f1, l1);
      set.emplace(f2, l2);
    } else {
      set.emplace(std::min(f1, f2), std::max(l1, l2));
    }
  }
}

// A plan of {3, 5, 5} gives index 1 and size 5.
std::pair<uint32_t, uint32_t> FindLargestTile(const std::vector<uint32_t>& plan) {
  if (plan.empty()) return {4294967295u, 0};
  const auto largest = std::max_element(plan.begin(), plan.end());  // the first of equal maxima
  return {static_cast<uint32_t>(largest - plan.begin()), *largest};
}

void ComputeLargestTileSizes(const std::vector<uint32_t>& plan, OperandSizes& sizes,
                             const LargestTileContext& context) {
  const auto [index, tile] = FindLargestTile(plan);
  RoiInferOptions& options = *context.options;
  // The split pair has to be in the options before the inference call below, which reads them. An
  // empty plan leaves a count of 0 and an index of 4294967295.
  options.split_count.c = static_cast<uint32_t>(plan.size());
  options.split_index.c = index;
  // The region starts at the origin, since only its size matters here. The channel product is
  // formed in 64 bits so it can't wrap before the narrowing: a tile of 5 with a unit of 64 gives
  // 320 channels.
  const Roi region(T4<int32_t>(0, 0, 0, 0),
                   T4<uint32_t>(context.extent.n, context.extent.h, context.extent.w,
                                CheckedCast<uint32_t, uint64_t>(static_cast<uint64_t>(tile) * context.channel_unit)));
  const Inst& inst = *context.inst;
  const std::vector<Roi> rois = BloatRoisToAlignment(inst, {region}, options);
  // The loop below pairs regions with operands by position, inputs first and then outputs, so the
  // counts must agree.
  if (rois.size() != inst.GetInputOutputNumber()) QXDK_INTERNAL_ERROR("invalid roi size");
  for (uint32_t i = 0; i < rois.size(); ++i) {
    const std::shared_ptr<Tensor>& tensor =
        i < inst.GetInputNumber() ? inst.inputs[i] : inst.outputs[i - inst.GetInputNumber()];
    // The group is optional; without one, or without an override for this tensor, the tensor's own
    // minimum alignment applies.
    std::optional<T4<uint32_t>> block;
    if (context.group != nullptr) block = context.group->GetAlignmentOverride(*tensor);
    // Assignment replaces an earlier size, so a tensor that serves as two operands keeps that of
    // the later one.
    sizes[tensor] = rois[i].AlignOutward(block ? *block : tensor->GetMinAlignment()).size;
  }
}

void RecordTensorRoi(const std::shared_ptr<Tensor>& tensor, const Roi& region, TensorRegions& regions) {
  if (tensor->attributes->real_dim_vector.empty()) ReportMissingDimVectorMapper();
  regions[tensor] = region;
}

}  // namespace qxdk
