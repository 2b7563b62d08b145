// The second generation's lowering of transposes. The transpose preparation leaves two kinds: an
// exchange of N and H, copied through a staging buffer by four (or two) slice fills, and an
// exchange of H and W, a warp over the input re-read with H and W exchanged in its layout order.
#include "march/v31_transpose.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"

namespace qxdk {
namespace {

// The kinds the transpose preparation gives an elementary transpose.
constexpr int32_t kSwapNH = 1;
constexpr int32_t kSwapHW = 2;

const T4<uint32_t> kWBlockStep{1, 1, 2, 1};
const T4<uint32_t> kUnitStep{1, 1, 1, 1};
const T4<int32_t> kSecondWBlock{0, 0, 16, 0};
const T4<int32_t> kSecondRow{0, 1, 0, 0};
const std::vector<uint32_t> kSwapHWPermutation{0, 2, 1, 3};
// The warp map holds one 2h16w block of displacements, read again for every block of the feature.
const T4<uint32_t> kBroadcastStep{1, 0, 0, 1};
// Indexed by the direction of a staging fill: its input steps, and (at 1 - direction) its output
// steps. The staging side holds one row of 32 columns as two rows of 16.
const std::array<T4<int32_t>, 2> kFillSteps{T4<int32_t>(1, 2, 1, 1), T4<int32_t>(1, 1, 1, 1)};
constexpr int32_t kStagingFillWorkMode = 6;

// The 2h16w8c block whose remainders place a staging child; the same on every march.
constexpr int32_t kBlockH = 2;
constexpr int32_t kBlockW = 16;
constexpr int32_t kBlockC = 8;

TensorAttributes& RootAttributes(Tensor& tensor, const char* message) {
  if (!tensor.IsRoot()) QXDK_INTERNAL_ERROR(message);
  return *tensor.attributes;
}

// The settings every int8 feature made here shares: kind, no model role, the fixed N of the batch
// fixing, int8 elements.
void MakeInt8Feature(Tensor& tensor) {
  tensor.SetTensorType(kTensorFeature);
  tensor.ResetFeatureType();
  RootAttributes(tensor, "dynamic n index should be set from root").batch_mark = -2;
  RootAttributes(tensor, "attributes must be set from root tensors").element_type = ELEMENT_TYPE_INT8;
}

// The layout, marked fixed, with `block` as both minimum alignments and the layout block record.
void SetLayoutAndBlock(Tensor& tensor, uint32_t layout, const T4<uint32_t>& block) {
  TensorAttributes& a = RootAttributes(tensor, "attributes must be set from root tensors");
  a.layout = layout;
  a.stage_flags[kLayoutDetermined] = true;
  a.min_sram_layout_alignment = block;
  a.min_loadstore_alignment = block;
  a.stage_dim_a = block;
}

std::shared_ptr<Tensor> DetachedClone(Tensor& tensor) {
  std::shared_ptr<Tensor> clone = tensor.Clone();
  clone->DetachFromParent();
  return clone;
}

uint32_t ElementBytes(const Tensor& tensor) { return DivExactly<uint32_t>(tensor.GetElementBitSize(), 8); }

template <typename T>
T4<T> SwapHW(const T4<T>& value) {
  return T4<T>(value.n, value.w, value.h, value.c);
}

Roi SwapHW(const Roi& roi) { return Roi(SwapHW(roi.coord), SwapHW(roi.size)); }

T4<int32_t> Signed(const T4<uint32_t>& value) { return T4<int32_t>::FromUint64(value.n, value.h, value.w, value.c); }

std::shared_ptr<Tensor> SharedOf(Tensor* tensor) { return tensor->shared_from_this(); }

// N and H exchanged: the input's rows, 32 columns at a time, go into the staging buffer as two
// rows of 16 (even W blocks into even rows, odd ones into odd rows); the buffer is read again with
// N and H exchanged in its layout order, and its rows go back into the output's blocks.
std::vector<std::shared_ptr<Inst>> LowerSwapNH(const V31Config& config, const TransposeInst& transpose,
                                               const std::shared_ptr<Tensor>& input,
                                               const std::shared_ptr<Tensor>& buffer,
                                               const std::shared_ptr<Tensor>& output, const Roi& in_roi,
                                               const Roi& out_roi) {
  const std::shared_ptr<Tensor> view = Make2h16w8cView(config, input, in_roi);
  const T4<uint32_t> v = view->GetRealDim();
  const uint32_t half = AlignCeil<uint32_t>(v.w, 32) / 2;
  const uint32_t rest = v.w - half;
  const T4<int32_t> origin(0, 0, 0, 0);

  const std::shared_ptr<Tensor> staging_in =
      MakeStagingTensor(config, buffer, input->name + "_32w8c", {v.n, 2 * v.h, half, v.c}, view->GetLayout());
  auto view_a = MakeBlockAlignedChild(config, view, origin, {v.n, v.h, half, v.c}, kWBlockStep);
  auto view_b = MakeBlockAlignedChild(config, view, kSecondWBlock, {v.n, v.h, rest, v.c}, kWBlockStep);
  auto staging_a = MakeBlockAlignedChild(config, staging_in, origin, {v.n, 2 * v.h, half, v.c}, kUnitStep);
  auto staging_b = MakeBlockAlignedChild(config, staging_in, kSecondRow, {v.n, 2 * v.h, rest, v.c}, kUnitStep);

  std::vector<std::shared_ptr<Inst>> result;
  AppendStagingSliceFill(&result, input->name + "_to32w8c_0", {view_a}, staging_a, 1);
  // The odd rows share blocks with the even rows written just before: the fill reads its output too.
  std::shared_ptr<Tensor> staging_b_read = staging_b == nullptr ? nullptr : staging_b->Clone();
  AppendStagingSliceFill(&result, input->name + "_to32w8c_1", {view_b, staging_b_read}, staging_b, 1);

  const uint32_t swapped_layout = PermuteLayoutOrder(staging_in->GetLayout(), transpose.GetPerm());
  const std::shared_ptr<Tensor> staging_out =
      MakeStagingTensor(config, buffer, output->name + "_32w8c", {v.h, 2 * v.n, half, v.c}, swapped_layout);
  const std::shared_ptr<Tensor> out_view = Make2h16w8cView(config, output, out_roi);
  const T4<uint32_t> o = out_view->GetRealDim();

  auto swapped_a = MakeBlockAlignedChild(config, staging_out, origin, {v.h, 2 * v.n, half, v.c}, kUnitStep);
  auto swapped_b = MakeBlockAlignedChild(config, staging_out, kSecondRow, {v.h, 2 * v.n, rest, v.c}, kUnitStep);
  auto out_a = MakeBlockAlignedChild(config, out_view, origin, {o.n, o.h, half, o.c}, kWBlockStep);
  auto out_b = MakeBlockAlignedChild(config, out_view, kSecondWBlock, {o.n, o.h, rest, o.c}, kWBlockStep);
  AppendStagingSliceFill(&result, output->name + "_from32w8c_0", {swapped_a}, out_a, 0);
  AppendStagingSliceFill(&result, output->name + "_from32w8c_1", {swapped_b}, out_b, 0);
  return result;
}

// H and W exchanged: a layout order with H and W exchanged re-reads the input's blocks transposed
// in place; the warp then exchanges the two off-diagonal elements of every 2h2w block.
std::vector<std::shared_ptr<Inst>> LowerSwapHW(const V31Config& config, const TransposeInst& transpose,
                                               const std::shared_ptr<Tensor>& input,
                                               const std::shared_ptr<Tensor>& warp_map,
                                               const std::shared_ptr<Tensor>& output, const Roi& in_roi,
                                               const Roi& out_roi) {
  const std::shared_ptr<Tensor> root = DetachedClone(*input->GetParentOrSelf());
  root->name = "Root_" + input->name + "_SwapHW";
  root->SetTensorType(kTensorFeature);
  root->ResetFeatureType();
  TensorAttributes& a = RootAttributes(*root, "attributes must be set from root tensors");
  a.layout = PermuteLayoutOrder(input->GetLayout(), kSwapHWPermutation);
  a.stage_flags[kLayoutDetermined] = true;

  const T4<uint32_t> blocks = SwapHW(input->GetAlignedDim().DivExactly(root->GetAlignmentDim()));
  root->ResetRealDim(SwapHW(input->GetRealDim()));
  const T4<uint32_t> block = root->GetAlignmentDim();
  root->SetAlignedDim(blocks * block);

  const std::shared_ptr<Tensor> swapped =
      root->CreateChild(Roi(SwapHW(input->root_offset), SwapHW(input->GetRealDim().DivCeil(block)) * block));
  swapped->SetAlignedDim(root->GetAlignedDim());
  swapped->name = input->name + "_SwapHW";
  swapped->sram_range = input->sram_range;
  swapped->sram_position = input->sram_position;

  const std::shared_ptr<Tensor> warp_in = MakeInt8WarpView(config, swapped, SwapHW(in_roi));
  const std::shared_ptr<Tensor> warp_out = MakeInt8WarpView(config, output, out_roi);

  const std::shared_ptr<Tensor> map = DetachedClone(*warp_map);
  map->SetTensorType(kTensorFeature);
  map->ResetFeatureType();
  map->name = "broadcast_" + warp_map->name;
  const T4<uint32_t>& map_dims = warp_map->GetRealDim();
  const T4<uint32_t>& in_dims = warp_in->GetRealDim();
  map->SetRealDim({map_dims.n, in_dims.h, in_dims.w, map_dims.c});
  map->SetAlignedDim(map->GetRealDim().AlignCeil(map->GetAlignmentDim()));
  map->sram_step = kBroadcastStep;

  auto warp = MakeWarpingInst(transpose.name + "_warp", warp_in, map, warp_out);
  // The warp map holds whole-pixel displacements as (x, y), the order the instruction keeps by
  // default: nothing to swap and nothing to round.
  warp->warping_flag_ = 0;
  warp->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, warp_out->GetRealDim()));
  return {warp};
}

}  // namespace

uint32_t PermuteLayoutOrder(uint32_t layout, const std::vector<uint32_t>& permutation) {
  const std::array<int32_t, 4> order = OrderTypeToDimPermutation(GetLayoutOrderType(layout));
  std::array<int32_t, 4> renamed{};
  for (size_t i = 0; i < 4; ++i) {
    renamed[i] = static_cast<int32_t>(permutation.at(static_cast<size_t>(order[i])));
  }
  return FindLayoutWithOrder(layout, DimPermutationToOrderType(renamed), false);
}

std::shared_ptr<Tensor> Make2h16w8cView(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                        const Roi& roi) {
  const std::shared_ptr<Tensor> root = DetachedClone(*tensor);
  const uint32_t bytes = ElementBytes(*tensor);
  const uint32_t layout = FindLayoutWithOrder(config.GetLayoutBySeries(V31Config::L_2H_16W_8C, 8),
                                              GetLayoutOrderType(tensor->GetLayout()), true);
  root->name = "Root_" + tensor->name + "_2h16w8c";
  MakeInt8Feature(*root);

  const T4<uint32_t> source_block = tensor->GetAlignmentDim();
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  root->SetRealDim(tensor->GetRealDim().DivCeil(source_block) * block);
  root->SetAlignedDim(tensor->GetAlignedDim().DivExactly(source_block) * block);
  SetLayoutAndBlock(*root, layout, block);
  root->sram_range = tensor->sram_range;
  root->sram_position = tensor->GetSramPositionOfCoordEx(config, roi.coord.AlignFloor(source_block), true);

  // The byte at which the region starts inside its block, as a coordinate of the int8 block.
  const uint32_t byte = bytes * T4<uint32_t>::GetLinearIndex(source_block, (roi.coord % source_block).ToUnsigned());
  const T4<uint32_t> start = T4<uint32_t>::GetCoordFromIndex(block, byte);
  const T4<uint32_t> blocks = roi.size.DivCeil(source_block);
  const std::shared_ptr<Tensor> view =
      root->CreateChild(Roi(Signed(start), {roi.size.n, roi.size.h, blocks.w * block.w, blocks.c * block.c}));
  view->SetAlignedDim(root->GetAlignedDim());
  view->name = tensor->name + "_2h16w8c";
  return view;
}

std::shared_ptr<Tensor> MakeStagingTensor(const V31Config&, const std::shared_ptr<Tensor>& source,
                                          const std::string& name, const T4<uint32_t>& dims, uint32_t layout) {
  const std::shared_ptr<Tensor> staging = DetachedClone(*source);
  staging->name = name;
  MakeInt8Feature(*staging);
  staging->SetRealDim(dims);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  SetLayoutAndBlock(*staging, layout, block);
  staging->SetAlignedDim(dims.AlignCeil(block));
  return staging;
}

std::shared_ptr<Tensor> MakeBlockAlignedChild(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                              const T4<int32_t>& coord, const T4<uint32_t>& dims,
                                              const T4<uint32_t>& step) {
  const T4<uint32_t>& real = tensor->GetRealDim();
  for (uint32_t d = 0; d < 4; ++d) {
    if (static_cast<int64_t>(coord.dim(d)) >= static_cast<int64_t>(real.dim(d))) return nullptr;
  }
  const T4<int32_t> start = coord + tensor->root_offset;
  const T4<uint32_t> end = dims + tensor->root_offset.ToUnsigned();
  const T4<int32_t> inside(0, start.h % kBlockH, start.w % kBlockW, start.c % kBlockC);

  const std::shared_ptr<Tensor> root = SharedOf(tensor->GetParentOrSelf());
  const std::shared_ptr<Tensor> child = root->CreateChild(Roi(inside, end));
  child->SetAlignedDim(tensor->GetAlignedDim());
  child->sram_position = root->GetSramPositionOfCoordEx(config, start - inside, true);
  child->sram_step = step;
  return child;
}

void AppendStagingSliceFill(std::vector<std::shared_ptr<Inst>>* result, const std::string& name,
                            const std::vector<std::shared_ptr<Tensor>>& inputs, const std::shared_ptr<Tensor>& output,
                            uint32_t direction) {
  if (inputs.empty() || inputs[0] == nullptr || output == nullptr) return;
  const Tensor& first = *inputs[0];
  const T4<int32_t> begin = Signed(first.root_offset.ToUnsigned());
  const T4<int32_t> end = Signed(first.GetRealDim());
  const T4<int32_t> output_begin = Signed(output->root_offset.ToUnsigned());
  const T4<uint32_t> output_dims = output->GetRealDim();
  for (const auto& input : inputs) input->DetachFromParent();
  output->DetachFromParent();

  auto fill = MakeSliceFillInst(name, inputs, {output}, begin, end, kFillSteps.at(direction), output_begin,
                                Signed(output_dims), kFillSteps.at(1 - direction));
  fill->SetOutputWrittenRoi(Roi({0, 0, 0, 0}, output_dims));
  fill->work_mode_ = kStagingFillWorkMode;
  result->push_back(std::move(fill));
}

std::shared_ptr<Tensor> MakeInt8WarpView(const V31Config& config, const std::shared_ptr<Tensor>& tensor,
                                         const Roi& roi) {
  const std::shared_ptr<Tensor> view = DetachedClone(*tensor);
  const uint32_t bytes = ElementBytes(*tensor);
  const uint32_t layout =
      FindLayoutWithOrder(config.GetLayoutBySeries(config.GetFeatureLayoutSeries(tensor->GetLayout()), 8),
                          GetLayoutOrderType(tensor->GetLayout()), true);
  const T4<uint32_t> block = GetLayoutBlockShape(layout);
  view->name = tensor->name + roi.coord.ToString(false);
  RootAttributes(*view, "attributes must be set from root tensors").element_type = ELEMENT_TYPE_INT8;

  const T4<uint32_t> aligned = tensor->GetAlignedDim();
  view->SetRealDim(T4<uint32_t>(roi.size.n, roi.size.h, roi.size.w, roi.size.c * bytes).AlignCeil(block));
  view->SetAlignedDim({aligned.n, aligned.h, aligned.w, aligned.c * bytes});
  SetLayoutAndBlock(*view, layout, block);
  view->SetTensorType(kTensorFeature);
  view->ResetFeatureType();
  view->sram_range = tensor->sram_range;
  view->sram_position = tensor->GetSramPositionOfCoordEx(config, roi.coord, true);
  return view;
}

std::vector<std::shared_ptr<Inst>> V31Config::TransformTranspose(const V31Config& config,
                                                                 const std::shared_ptr<Inst>& inst) {
  const auto* transpose = dynamic_cast<const TransposeInst*>(inst.get());
  if (transpose == nullptr) QXDK_INTERNAL_ERROR("unexpected transpose in transform.");
  const int32_t kind = transpose->buffer_mode_;
  // Only the two kinds the preparation makes are lowered; any other would be left unlowered.
  if (kind != kSwapNH && kind != kSwapHW) QXDK_INTERNAL_ERROR("unexpected transpose in transform.");

  const std::shared_ptr<Tensor> extra = SharedOf(transpose->InputAt(1));
  const std::shared_ptr<Tensor> input = SharedOf(transpose->InputAt(0));
  const std::shared_ptr<Tensor> output = SharedOf(transpose->OutputAt());
  const Roi out_roi = transpose->GetOutputWrittenRoi();
  const Roi in_roi = transpose->InferInputRoisBackward({out_roi}).at(0);
  if (kind == kSwapNH) return LowerSwapNH(config, *transpose, input, extra, output, in_roi, out_roi);
  return LowerSwapHW(config, *transpose, input, extra, output, in_roi, out_roi);
}

}  // namespace qxdk
