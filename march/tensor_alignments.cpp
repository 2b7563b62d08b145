// Tensor alignments: the convolution, per-instruction and extra alignments of both generations
// and the whole-graph fixed point that merges them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>

#include "common/layout_helpers.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/march_config_common.h"
#include "march/q7q7a_config.h"
#include "march/v31_config.h"
#include "runtime/base/element_type.h"
#include "runtime/base/log.h"
#include "runtime/base/status.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using Align = T4<uint32_t>;

Align Max(const Align& a, const Align& b) {
  return {std::max(a.n, b.n), std::max(a.h, b.h), std::max(a.w, b.w), std::max(a.c, b.c)};
}

// Zero elements stand for "no constraint".
Align NoZero(Align a) {
  for (uint32_t d = 0; d < 4; ++d) a.dim(d) = std::max(a.dim(d), 1u);
  return a;
}

void MergeInto(TensorAlignmentMap& map, const Tensor* tensor, const Align& alignment) {
  auto [it, inserted] = map.emplace(tensor, alignment);
  if (!inserted) it->second = Max(it->second, alignment);
}

// Gives every tensor of `tensors` the element-wise maximum of their current alignments; a tensor
// missing from `current` is the map's out-of-range error.
void AlignTogether(TensorAlignmentMap& out, const TensorAlignmentMap& current,
                   const std::vector<const Tensor*>& tensors) {
  Align joint(1, 1, 1, 1);
  for (const Tensor* t : tensors) joint = Max(joint, current.at(t));
  for (const Tensor* t : tensors) out[t] = joint;
}

std::vector<const Tensor*> TensorsOf(const Inst& inst) {
  std::vector<const Tensor*> tensors;
  for (const auto& t : inst.inputs) tensors.push_back(t.get());
  for (const auto& t : inst.outputs) tensors.push_back(t.get());
  return tensors;
}

const qxrt_layout_info_t& LayoutRow(uint32_t layout) {
  const qxrt_layout_info_t* info = nullptr;
  const int32_t status = qxrtInternalGetLayoutInfo(&info, layout);
  if (status != qxrtSuccess) RuntimeFatalCheck(static_cast<uint32_t>(status), QXDK_SOURCE_ID, __LINE__);
  return *info;
}

// The current alignment of a tensor, or all ones when it has none yet.
Align CurrentOrOnes(const TensorAlignmentMap& current, const Tensor* tensor) {
  const auto it = current.find(tensor);
  return it == current.end() ? Align(1, 1, 1, 1) : it->second;
}

// The first step of both generations: every tensor, once, starts at its layout block.
TensorAlignmentMap StartAtLayoutBlocks(const std::vector<std::shared_ptr<Inst>>& insts) {
  TensorAlignmentMap map;
  for (const auto& inst : insts) {
    for (const Tensor* t : TensorsOf(*inst)) {
      if (map.count(t) == 0) map.emplace(t, t->GetAlignmentDim());
    }
  }
  return map;
}

// Walks the instructions from the first, merging each answer; any change restarts the walk, so
// that a change made late is seen by every earlier instruction. Ends after a walk without change.
void RunAlignmentFixedPoint(const MarchConfig& march, const std::vector<std::shared_ptr<Inst>>& insts,
                            TensorAlignmentMap& map) {
  for (size_t i = 0; i < insts.size();) {
    bool changed = false;
    for (const auto& [tensor, alignment] : march.GetTensorAlignments(*insts[i], map)) {
      const auto it = map.find(tensor);
      if (it == map.end()) QXDK_INTERNAL_ERROR(tensor->name, " should have candidate alignment");
      const Align merged = Max(it->second, alignment);
      if (!(merged == it->second)) {
        it->second = merged;
        changed = true;
      }
    }
    i = changed ? 0 : i + 1;
  }
}

void MergeConvAlignments(const MarchConfig& march, const Inst& conv, TensorAlignmentMap& map) {
  for (const auto& [tensor, alignment] : march.GetConvTensorAlignments(conv)) {
    Align& entry = map.at(tensor);
    entry = Max(entry, alignment);
  }
}

bool IsSpaceToDepthPair(uint32_t a, uint32_t b) {
  auto pair = [&](uint32_t x, uint32_t y) { return (a == x && b == y) || (a == y && b == x); };
  return pair(LAYOUT_NHCW_8W4C, LAYOUT_NHCW_8W4C_S2D) || pair(LAYOUT_NHCW_16W16C, LAYOUT_NHCW_16W16C_S2D);
}

}  // namespace

// ---- Shared ----

TensorAlignmentMap MarchConfigCommon::GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const {
  TensorAlignmentMap out;
  if (inst.GetViewMode() && inst.GetType() != SPLIT_YUV) {
    const auto* view = dynamic_cast<const ChangeViewInst*>(&inst);
    if (inst.GetType() == CHANGE_VIEW && view != nullptr && view->change_kind == 3) return out;
    AlignTogether(out, current, TensorsOf(inst));
  } else if (inst.GetType() == RCNN_POST_PROCESS) {
    out[inst.outputs.at(0).get()] = {1, 1, 1, 8};
  }
  return out;
}

TensorAlignmentMap MarchConfigCommon::DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const {
  TensorAlignmentMap map = StartAtLayoutBlocks(insts);
  for (const auto& inst : insts) {
    if (inst->GetType() == CONV) {
      MergeConvAlignments(*this, *inst, map);
    } else if (inst->GetType() == FILTER) {
      const Tensor* output = inst->outputs.at(0).get();
      map.at(output) = Max(output->GetAlignmentDim(), {1, 1, 1, 16});
    }
  }
  RunAlignmentFixedPoint(*this, insts, map);
  return map;
}

TensorAlignmentMap CollectExtraTensorAlignments(const MarchConfig& march,
                                                const std::vector<std::shared_ptr<Inst>>& insts) {
  TensorAlignmentMap merged;
  for (const auto& inst : insts) {
    for (const auto& [tensor, alignment] : march.GetExtraTensorAlignments(*inst)) {
      if (!tensor->IsFeature()) QXDK_INTERNAL_ERROR("only feature can have using alignment");
      MergeInto(merged, tensor, alignment);
    }
  }
  return merged;
}

// ---- First generation ----

TensorAlignmentMap Q7Q7AConfig::GetConvTensorAlignments(const Inst& inst) const {
  const auto& conv = dynamic_cast<const ConvInst&>(inst);
  const Tensor* feature = conv.inputs.at(0).get();
  const Tensor* weight = conv.inputs.at(1).get();
  const Tensor* bias = conv.inputs.at(2).get();
  const Tensor* output = conv.outputs.at(0).get();
  const qxrt_layout_info_t& weight_row = LayoutRow(weight->GetLayout());
  const qxrt_layout_info_t& feature_row = LayoutRow(feature->GetLayout());
  if (feature_row.s2d_factor != conv.stride[1]) QXDK_INTERNAL_ERROR();
  const uint32_t f = feature_row.s2d_factor;
  const uint32_t block_n = weight_row.block_n;
  const bool depthwise = conv.conv_type == ConvKind::DEPTHWISE;

  TensorAlignmentMap map;
  Align input(1, 1, f * feature_row.block_w, feature_row.block_c);
  if (depthwise) input.c = std::max(input.c, block_n);
  map[feature] = input;
  const uint32_t c =
      depthwise ? 1 : std::max(feature_row.block_c, NextPowerOfTwo<uint32_t>(GetConvChannelAlignment(conv)));
  map[weight] = {block_n, 1, 1, c};
  map[bias] = {block_n, 1, 1, 1};
  Align out =
      conv.conv_type == ConvKind::FULLY_CONNECTED ? Align(1, 1, 1, block_n) : Align(1, 1, feature_row.block_w, block_n);
  if (const Tensor* sumin = conv.GetSuminInput(); sumin != nullptr && conv.conv_type != ConvKind::FULLY_CONNECTED) {
    map[sumin] = out;
  }
  (void)weight->GetAlignmentDim();
  out.c = std::max(out.c, block_n);
  map[output] = out;
  return map;
}

TensorAlignmentMap Q7Q7AConfig::GetExtraTensorAlignments(const Inst& inst) const {
  TensorAlignmentMap map;
  if (inst.GetType() == CONV) map[inst.inputs.at(0).get()] = {1, 1, 1, GetConvChannelAlignment(inst)};
  return map;
}

// The one entry of the map above, without the map: asked for every input of every Inst whose last
// SRAM row a tile's ring check looks for.
T4<uint32_t> Q7Q7AConfig::GetExtraTensorAlignment(const Inst& inst, const Tensor& tensor) const {
  if (inst.GetType() != CONV || inst.inputs.at(0).get() != &tensor) return {0, 0, 0, 0};
  return {1, 1, 1, GetConvChannelAlignment(inst)};
}

TensorAlignmentMap Q7Q7AConfig::GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const {
  TensorAlignmentMap out;
  const auto in = [&](size_t i) { return inst.inputs.at(i).get(); };
  const auto result = [&](size_t i) { return inst.outputs.at(i).get(); };
  switch (inst.GetType()) {
    case CONV: {
      if (result(0)->GetElementType() == ELEMENT_TYPE_INT32) return out;
      const Tensor* sumin = dynamic_cast<const ConvInst&>(inst).GetSuminInput();
      if (sumin != nullptr && !(current.at(sumin) == current.at(result(0)))) {
        AlignTogether(out, current, {sumin, result(0)});
      }
      return out;
    }
    case REORDER:
      if (IsSpaceToDepthPair(in(0)->GetLayout(), result(0)->GetLayout())) {
        AlignTogether(out, current, {in(0), result(0)});
        return out;
      }
      break;
    case ROI_ALIGN: {
      const size_t last = inst.inputs.size() - 1;
      out[in(last)] = {1, 1, 4096, 8};
      uint32_t c = 1;
      std::vector<const Tensor*> features;
      for (size_t i = 0; i < last; ++i) {
        if (!in(i)->IsFeature()) continue;
        features.push_back(in(i));
        c = std::lcm(c, CurrentOrOnes(current, in(i)).c);
      }
      Align output = CurrentOrOnes(current, result(0));
      output.c = std::lcm(output.c, c);
      out[result(0)] = output;
      for (const Tensor* f : features) {
        Align a = CurrentOrOnes(current, f);
        a.c = std::lcm(a.c, c);
        out[f] = a;
      }
      return out;
    }
    case CONVERT_GRADIENT:
      out[in(0)] = {1, 1, 2, 1};
      out[result(0)] = {1, 1, 8, 8};
      return out;
    case SPLIT_CHANNEL_MAX:
      out[result(0)] = {1, 1, 32, 2};
      return out;
    case CONVERT_BETWEEN_INT8_AND_UINT8: {
      const std::vector<const Tensor*> tensors = {in(0), in(5), result(0)};
      Align joint(1, 1, 1, 1);
      for (const Tensor* t : tensors) joint = Max(joint, current.at(t));
      joint.w = 32;
      for (const Tensor* t : tensors) out[t] = joint;
      return out;
    }
    case RESHAPE: {
      const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst);
      const int32_t mode = reshape == nullptr ? -1 : reshape->reshape_mode_;
      if (mode == 6) {
        out[in(0)] = {1, 1, 32, 4};
        out[result(0)] = {1, 4, 32, 1};
        return out;
      }
      if (mode == 8) {
        // Each 8-column block of the input becomes a 16-column block of the output, so the output's
        // W alignment stays twice the input's whatever else widens either; the input's own 8-column
        // blocks need no more until the output is widened past 16.
        const Align input = CurrentOrOnes(current, in(0));
        const Align output = CurrentOrOnes(current, result(0));
        const uint32_t w = std::max({16u, 2 * input.w, output.w});
        out[result(0)] = Max(output, {1, 1, w, 4});
        if (w > 16 && input.w < w / 2) out[in(0)] = Max(input, {1, 1, w / 2, 1});
        return out;
      }
      break;
    }
    case SHUFFLE:
      if (inst.inputs.size() > 1) {
        out[in(0)] = {1, 1, 1, 16};
        out[in(1)] = {1, 1, 1, 64};
        out[in(2)] = {1, 1, 1, 64};
        out[result(0)] = {1, 1, 1, 32};
        return out;
      }
      break;
    case STEPWISE_FIT:
      if (IsHeterogeneousInst(inst)) {
        const Align joint = Max(CurrentOrOnes(current, in(0)), CurrentOrOnes(current, result(0)));
        out[in(0)] = joint;
        out[result(0)] = joint;
        return out;
      }
      break;
    case MATRIX_MULTIPLY: {
      const uint32_t want = result(0)->GetElementType() == ELEMENT_TYPE_INT32 ? 32 : (march == kMarchQ7A ? 12 : 8);
      const uint32_t q = std::max(2u, NextPowerOfTwo<uint32_t>(want));
      out[in(0)] = {1, 1, 1, q};
      out[in(2)] = {1, 1, 1, q};
      out[result(0)] = {1, 1, 8, 8};
      return out;
    }
    default:
      break;
  }
  return MarchConfigCommon::GetTensorAlignments(inst, current);
}

TensorAlignmentMap Q7Q7AConfig::DetermineTensorAlignments(const std::vector<std::shared_ptr<Inst>>& insts) const {
  TensorAlignmentMap map = StartAtLayoutBlocks(insts);
  for (const auto& inst : insts) {
    switch (inst->GetType()) {
      case CONV:
        MergeConvAlignments(*this, *inst, map);
        break;
      case ELEMENTWISE: {
        const auto& eltwise = dynamic_cast<const ElementwiseInst&>(*inst);
        const int32_t mode = eltwise.mode;
        if (mode != 8 && mode != 9 && mode != 10 && mode != 11) break;
        const uint32_t expected = ElementwiseInst::GetExpectedInputNumber(mode, inst->IsLastInputEncoded());
        if (inst->inputs.size() != expected) {
          if (mode == 8 || mode == 10) QXDK_INTERNAL_ERROR("invalid elementwise input number");
          QXDK_INTERNAL_ERROR();
        }
        if (mode == 8 || mode == 10) {
          Align& fourth = map.at(inst->inputs.at(3).get());
          fourth = NoZero(Max(fourth, {16, 0, 0, 0}));
          Align& output = map.at(inst->outputs.at(0).get());
          output = NoZero(Max(output, {0, 0, 16, 16}));
        } else {
          Align& third = map.at(inst->inputs.at(2).get());
          third = NoZero(Max(third, {0, 0, 16, 16}));
          Align& sixth = map.at(inst->inputs.at(5).get());
          sixth = NoZero(Max(sixth, {16, 0, 0, 0}));
        }
        break;
      }
      case FILTER: {
        const Tensor* output = inst->outputs.at(0).get();
        Align block = GetLayoutBlockShape(output->GetLayout());
        block.c = std::max(block.c, bus_width);
        map.at(output) = NoZero(block);
        break;
      }
      default:
        break;
    }
  }
  RunAlignmentFixedPoint(*this, insts, map);
  return map;
}

// ---- Second generation ----

namespace {

// Whether the layout walks N or H before W (a layout whose axes a view swapped), so that
// neighbouring columns lie a whole image or a whole height apart.
bool WidthOutsideAnotherAxis(uint32_t layout) {
  const std::array<int32_t, 4> inner_first = GetLayoutDimOrder(layout);
  const auto n = std::find(inner_first.begin(), inner_first.end(), 0);
  const auto h = std::find(inner_first.begin(), inner_first.end(), 1);
  const auto w = std::find(inner_first.begin(), inner_first.end(), 2);
  return n < w || h < w;
}

// Whether a reorder out of all-channel blocks, which reads the whole output blocks of columns of
// every row, runs past the end of the map's last row by more pixels than the whole map holds: a
// range whose size is not a power of two may be walked round only once, so such a map (2 x 2
// pixels read as 8 or 16 columns) holds the whole block's columns, or the read stops the unit. A
// map of one column is read with a column stride of 0 and never leaves its rows.
bool ReadsPastTwiceItsPixels(const Tensor& input, const Align& current, const Align& output_block) {
  const T4<uint32_t> real = input.GetRealDim();
  if (real.w <= 1) return false;
  const auto held = [&](uint32_t extent, uint32_t alignment) {
    return AlignCeil<uint64_t>(extent, std::max(alignment, 1u));
  };
  const uint64_t columns = held(real.w, current.w);
  const uint64_t read = held(real.w, output_block.w);
  return read - columns > held(real.n, current.n) * held(real.h, current.h) * columns;
}

}  // namespace

TensorAlignmentMap V31Config::GetConvTensorAlignments(const Inst& conv) const {
  if (conv.GetOutputNumber() != 1) QXDK_INTERNAL_ERROR();
  const Tensor* output = conv.outputs.at(0).get();
  const Tensor* weight = conv.inputs.at(1).get();
  const Tensor* bias = conv.inputs.at(2).get();
  const uint32_t c = std::max({output->GetAlignmentDim().c, weight->GetAlignmentDim().n, bias->GetAlignmentDim().n});
  TensorAlignmentMap map;
  map[output] = {1, 1, 1, c};
  map[weight] = {c, 1, 1, 1};
  map[bias] = {c, 1, 1, 1};
  return map;
}

TensorAlignmentMap V31Config::GetExtraTensorAlignments(const Inst& inst) const {
  TensorAlignmentMap map;
  if (inst.GetType() != ELEMENTWISE) return map;
  const uint32_t v = GetLayoutBlockShape(inst.outputs.at(0)->GetLayout(), /*without_pe=*/true).c;
  for (const auto& input : inst.inputs) {
    if (!input->IsFeature()) continue;
    Align block = GetLayoutBlockShape(input->GetLayout());
    block.c = std::max(block.c, v);
    map[input.get()] = block;
  }
  return map;
}

TensorAlignmentMap V31Config::GetReadPastRegionAlignments(const Inst& inst) const {
  TensorAlignmentMap map;
  if (inst.GetType() != REORDER || inst.inputs.empty() || inst.outputs.empty()) return map;
  const Tensor* input = inst.inputs.at(0).get();
  const Tensor* output = inst.outputs.at(0).get();
  if (!HasFeatureLayoutSeries(input->GetLayout()) || !HasFeatureLayoutSeries(output->GetLayout())) return map;
  const uint32_t input_series = GetFeatureLayoutSeries(input->GetLayout());
  const uint32_t output_series = GetFeatureLayoutSeries(output->GetLayout());
  // Into 2H x 16W x 8C blocks the transform unit reads its input over the output's whole blocks:
  // the columns and channels of the last output block past those of a map whose own blocks are
  // narrower (and its rows, but out of all-channel blocks, where it pads the rows itself). Past
  // the last column of a row it reads the next row's first ones, and past the last row of its
  // window the rows after it, onto the first rows of its ring when that row ends the ring.
  if (output_series == L_2H_16W_8C && input_series != L_2H_16W_8C) {
    const T4<uint32_t> block = output->GetAlignmentDim();
    const T4<uint32_t> held = input->GetAlignmentDim();
    const T4<uint32_t> read(1, input_series == L_ALL_C ? 1 : block.h, block.w, block.c);
    if (read.h > held.h || read.w > held.w || read.c > held.c) map[input] = read;
    return map;
  }
  // Out of 2H x 16W x 8C blocks into all-width ones the transform unit reads as many columns of
  // each block row of its input as an output block holds: past the last of a map narrower than
  // that, through the rows of its next channel blocks, and past the end of its window's last
  // block row, onto the first rows of its ring when that row ends the ring.
  if (input_series != L_2H_16W_8C || output_series != L_ALL_W) return map;
  const uint32_t columns = GetLayoutBlockShape(output->GetLayout()).w;
  if (columns > input->GetAlignmentDim().w) map[input] = {1, 1, columns, 1};
  return map;
}

TensorAlignmentMap V31Config::GetTensorAlignments(const Inst& inst, const TensorAlignmentMap& current) const {
  TensorAlignmentMap out;
  const auto in = [&](size_t i) { return inst.inputs.at(i).get(); };
  const auto result = [&](size_t i) { return inst.outputs.at(i).get(); };
  // The tensor's current N, H and W with the channel alignment c.
  const auto with_c = [&](const Tensor* t, uint32_t c) {
    Align a = current.at(t);
    a.c = c;
    out[t] = a;
  };
  switch (inst.GetType()) {
    case CONV:
      return out;
    case MATRIX_MULTIPLY: {
      Align second = in(1)->GetAlignmentDim();
      const uint32_t second_block_w = second.w;
      second.c = static_cast<uint32_t>(AlignCeil<uint64_t>(second.c, 8));
      Align third = in(2)->GetAlignmentDim();
      third.c = static_cast<uint32_t>(AlignCeil<uint64_t>(third.c, 8));
      Align output = result(0)->GetAlignmentDim();
      output.c = std::max(output.c, second_block_w);
      out[in(1)] = second;
      out[in(2)] = third;
      out[result(0)] = output;
      return out;
    }
    case CONV3D: {
      const uint32_t c = std::max(result(0)->GetAlignmentDim().c, in(1)->GetAlignmentDim().n);
      with_c(result(0), c);
      if (inst.inputs.size() > 3 && (in(3)->IsFeature() || in(3)->IsSramBuffer())) with_c(in(3), c);
      return out;
    }
    case DETECTION_POST_PROCESS: {
      const Tensor* output = result(0);
      if (output->GetElementByteSize() != 2) QXDK_INTERNAL_ERROR();
      if (output->GetRealDim().c != 5) QXDK_INTERNAL_ERROR();
      with_c(output, 8);
      return out;
    }
    case ROI_ALIGN: {
      const Tensor* boxes = in(inst.inputs.size() - 1);
      if (boxes->GetElementType() != ELEMENT_TYPE_FLOAT32) out[boxes] = {1, 1, 1, 8};
      return out;
    }
    case REORDER: {
      // Out of all-width blocks, which hold one channel plane after another, the transform unit
      // reads every plane of the whole 2H x 16W x 8C blocks it writes: the input holds as many.
      // Out of all-channel blocks, one pixel each, it reads every row and column of them: when a
      // view moved N or H inside W, so that the columns lie a whole image or a whole height
      // apart, the input holds as many columns, or the read of a narrow map walks round its SRAM
      // range. Out of 2H x 16W x 8C blocks into all-channel ones, the unit pads the channels of
      // its output blocks itself on doraq alone; elsewhere it writes whole all-channel blocks and
      // reads as many channels of its input, which holds them, or the read of a map of few
      // channels walks round its SRAM range. Into 2H x 2W x 64C blocks it writes whole blocks
      // on every march and reads as many channels of its input: a map of 17 channels in blocks
      // of 8 is read as 32, past the end of its ring when its window starts late in it.
      const Tensor* input = in(0);
      const Tensor* output = result(0);
      if (!HasFeatureLayoutSeries(input->GetLayout()) || !HasFeatureLayoutSeries(output->GetLayout())) return out;
      const uint32_t from = GetFeatureLayoutSeries(input->GetLayout());
      const uint32_t to = GetFeatureLayoutSeries(output->GetLayout());
      if (from == L_2H_16W_8C && ((to == L_ALL_C && march != kMarchV31) || to == L_2H_2W_64C)) {
        Align a = current.at(input);
        a.c = std::max(a.c, GetLayoutBlockShape(output->GetLayout()).c);
        out[input] = a;
        return out;
      }
      if ((from != L_ALL_W && from != L_ALL_C) || to != L_2H_16W_8C) return out;
      const Align block = GetLayoutBlockShape(output->GetLayout());
      Align a = current.at(input);
      a.h = std::max(a.h, block.h);
      if (from == L_ALL_W) a.c = std::max(a.c, block.c);
      if (from == L_ALL_C &&
          (WidthOutsideAnotherAxis(input->GetLayout()) || ReadsPastTwiceItsPixels(*input, a, block))) {
        a.w = std::max(a.w, block.w);
      }
      out[input] = a;
      return out;
    }
    case SUM: {
      if (inst.inputs.size() != 1 || inst.outputs.size() != 1) {
        QXDK_INTERNAL_ERROR("Sum N should have a input and a output");
      }
      if (in(0)->GetElementBitSize() == result(0)->GetElementBitSize()) return out;
      const uint32_t c = std::max(in(0)->GetAlignmentDim().c, result(0)->GetAlignmentDim().c);
      with_c(in(0), c);
      with_c(result(0), c);
      return out;
    }
    default:
      return MarchConfigCommon::GetTensorAlignments(inst, current);
  }
}

}  // namespace qxdk
