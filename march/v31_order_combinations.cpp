// Second-generation layout order combinations: the order variants of its tensors' layouts that
// each Inst type accepts.
#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using Combination = std::vector<uint32_t>;
using CombinationSet = std::set<Combination, LCCompare>;

// Lists, for one Inst, the layout tuples it accepts when each tensor's layout may be swapped for a
// variant with another axis order. A tuple has one entry per tensor, inputs before outputs, and
// LAYOUT_NUM fills the entries for which no variant is worked out. Most cases build a single tuple
// through One, while RESIZE_INPUT, CHANGE_VIEW and SLICE_FILL try the 15 order types and keep
// those that FindLayoutWithOrder can supply. Variants are derived from the layouts the tensors
// already have, so layout selection has to come first. An empty set is returned for types without
// a case here.
constexpr uint32_t kOrderNhwc = 0;
constexpr uint32_t kOrderNhcw = 1;
constexpr uint32_t kOrderCnhw = 6;

// The position in this list is the `i` that the pick functions receive. They compare it with the
// input count, so the order of this list and of the tuples must stay the same.
std::vector<const Tensor*> TensorsOf(const Inst& inst) {
  std::vector<const Tensor*> tensors;
  for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) tensors.push_back(inst.GetInputOutput(i));
  return tensors;
}

void RequireLayoutsSet(const Inst& inst) {
  for (const Tensor* t : TensorsOf(inst)) {
    if (!t->attributes->stage_flags[kLayoutDetermined])
      QXDK_INTERNAL_ERROR("layout should be set when determine order");
  }
}

// One combination: `pick` gives each tensor's layout from its position and tensor.
template <typename Pick>
CombinationSet One(const Inst& inst, Pick pick) {
  Combination combination;
  const std::vector<const Tensor*> tensors = TensorsOf(inst);
  for (size_t i = 0; i < tensors.size(); ++i) combination.push_back(pick(i, *tensors[i]));
  return {combination};
}

// Reverses the permutation so that the outermost axis comes first, with n, h, w, c numbered 0 to
// 3: an innermost-first {3, 2, 1, 0} becomes {0, 1, 2, 3}. CHANGE_VIEW needs this direction to
// compare sequences with its permutations.
std::array<int32_t, 4> AxisSequenceOf(uint32_t order_type) {
  const std::array<int32_t, 4> innermost_first = OrderTypeToDimPermutation(order_type);
  return {innermost_first[3], innermost_first[2], innermost_first[1], innermost_first[0]};
}

}  // namespace

CombinationSet V31Config::GetValidOrderCombinations(const Inst& inst) const {
  const bool v31 = march == kMarchV31;
  const size_t inputs = inst.inputs.size();
  switch (inst.GetType()) {
    case CONV:
    case CONV3D:
      RequireLayoutsSet(inst);
      return One(inst, [](size_t, const Tensor& t) {
        // Tensors of another type than feature, such as weights, keep the layout they have.
        return t.GetTensorType() == kTensorFeature ? FindLayoutWithOrder(t.GetLayout(), kOrderCnhw, true)
                                                   : t.GetLayout();
      });
    case ROI_ALIGN:
      RequireLayoutsSet(inst);
      return One(inst, [inputs](size_t i, const Tensor& t) {
        // The last input is pinned to the native layout whatever it had before; the other inputs
        // and the outputs change order only.
        return i + 1 == inputs ? static_cast<uint32_t>(LAYOUT_NHWC_NATIVE)
                               : FindLayoutWithOrder(t.GetLayout(), kOrderNhcw, true);
      });
    case RESIZE_INPUT: {
      RequireLayoutsSet(inst);
      CombinationSet result;
      const uint32_t last = inst.outputs.back()->GetLayout();
      for (uint32_t t = 0; t < 15; ++t) {
        const std::array<int32_t, 4> dims = OrderTypeToDimPermutation(t);
        const auto h = std::find(dims.begin(), dims.end(), 1);
        const auto w = std::find(dims.begin(), dims.end(), 2);
        QXDK_ASSERT(h != dims.end() && w != dims.end());
        // `dims` runs from the innermost axis outwards, so a later position lies further out. For
        // {3, 2, 1, 0}, W is at 1 and H at 2, and the order is kept.
        if (h <= w) continue;  // H must lie outside W
        const uint32_t variant = FindLayoutWithOrder(last, t, false);
        if (variant == LAYOUT_NUM) continue;
        // Only the last output is given a layout; LAYOUT_NUM stands at every other position.
        Combination combination(inst.GetInputOutputNumber(), LAYOUT_NUM);
        combination.back() = variant;
        result.insert(combination);
      }
      QXDK_ASSERT(!(result.empty()));
      return result;
    }
    case TRANSPOSE: {
      RequireLayoutsSet(inst);
      const auto* transpose = dynamic_cast<const TransposeInst*>(&inst);
      if (transpose == nullptr) QXDK_INTERNAL_ERROR();
      const std::vector<uint32_t>& perm = !transpose->perm_.empty() ? transpose->perm_ : transpose->perm_vector_;
      if (perm.empty()) QXDK_INTERNAL_ERROR("SetPermVector or SetPerm first");
      // A permutation such as {1, 0, 2, 3} moves the batch axis and puts all tensors in NHWC
      // order, while {0, 2, 3, 1} leaves n in place and each tensor keeps its layout.
      const bool moves_n = perm[0] != 0;
      return One(inst, [moves_n](size_t, const Tensor& t) {
        return moves_n ? FindNhwcVariant(t.GetLayout()) : t.GetLayout();
      });
    }
    case MATRIX_MULTIPLY: {
      // Fixed layouts: the operand blocks the matrix unit reads, whatever was chosen.
      if (inputs > 4) QXDK_UNREACHABLE("V31 matrix multiply should have 4 inputs");
      const uint32_t first = v31 ? LAYOUT_NHCW_2H16W8C : LAYOUT_NHCW_2H8W8C;
      const uint32_t second = v31 ? LAYOUT_NHWC_2H32W4C : LAYOUT_NHWC_2H16W4C;
      return One(inst, [&](size_t i, const Tensor& t) -> uint32_t {
        if (i == 0) return first;
        if (i == 1 || i == 2) return second;
        // The second test matters with three inputs: position 3 is then the output and must fall
        // through to the 2H_16W_8C series.
        if (i == 3 && i < inputs) return t.GetElementType() == ELEMENT_TYPE_INT64 ? LAYOUT_NCHW_8N : LAYOUT_NCHW_8N4C;
        return GetLayoutBySeries(L_2H_16W_8C, t.GetElementBitSize());
      });
    }
    case DETECTION_POST_PROCESS:
      RequireLayoutsSet(inst);
      return One(inst, [inputs](size_t i, const Tensor& t) {
        return i + 1 == inputs ? static_cast<uint32_t>(LAYOUT_NHWC_NATIVE) : FindNhwcVariant(t.GetLayout());
      });
    case CHANGE_VIEW: {
      const int32_t mode = dynamic_cast<const ChangeViewInst&>(inst).change_kind;
      // Each entry swaps two axes and is therefore its own inverse. The inverse is still computed
      // below, so a permutation that cycles three axes would also work.
      static const std::map<int32_t, std::array<int32_t, 4>> kPermutations{{1, {0, 3, 2, 1}}, {2, {0, 2, 1, 3}},
                                                                           {3, {0, 1, 3, 2}}, {4, {1, 0, 2, 3}},
                                                                           {5, {2, 1, 0, 3}}, {6, {3, 1, 2, 0}}};
      if (mode >= 1 && mode <= 6) {
        const std::array<int32_t, 4>& p = kPermutations.at(mode);
        std::array<int32_t, 4> inverse{};
        for (size_t i = 0; i < 4; ++i) inverse[static_cast<size_t>(p[i])] = static_cast<int32_t>(i);
        std::map<std::array<int32_t, 4>, uint32_t> orders;
        for (uint32_t t = 0; t < 15; ++t) orders[AxisSequenceOf(t)] = t;
        CombinationSet result;
        // Pairs each input order with the output order that keeps the data in the same sequence.
        // For mode 3, an input sequence {0, 1, 2, 3} (NHWC) maps to {0, 1, 3, 2}, so the output
        // takes NHCW. The pair is dropped when no order type has the mapped sequence or either
        // tensor lacks the variant, so the result can be empty.
        for (const auto& [v, o] : orders) {
          std::array<int32_t, 4> r{};
          for (size_t i = 0; i < 4; ++i) r[i] = inverse[static_cast<size_t>(v[i])];
          const auto found = orders.find(r);
          if (found == orders.end()) continue;
          const uint32_t a = FindLayoutWithOrder(inst.inputs.at(0)->GetLayout(), o, false);
          const uint32_t b = FindLayoutWithOrder(inst.outputs.at(0)->GetLayout(), found->second, false);
          if (a != LAYOUT_NUM && b != LAYOUT_NUM) result.insert({a, b});
        }
        return result;
      }
      if (mode == 8 || mode == 9) {
        uint32_t layout = LAYOUT_NUM;
        // The block shrinks as the element grows, which keeps it at 256 bytes on V31 (256 x 1, 128
        // x 2, 64 x 4) and at 128 otherwise. Mode 8 lays the block along W, mode 9 along C.
        switch (inst.inputs.at(0)->GetElementByteSize()) {
          case 1:
            layout =
                mode == 8 ? (v31 ? LAYOUT_NHCW_256W : LAYOUT_NHCW_128W) : (v31 ? LAYOUT_NHWC_256C : LAYOUT_NHWC_128C);
            break;
          case 2:
            layout =
                mode == 8 ? (v31 ? LAYOUT_NHCW_128W : LAYOUT_NHCW_64W) : (v31 ? LAYOUT_NHWC_128C : LAYOUT_NHWC_64C);
            break;
          case 4:
            layout = mode == 8 ? (v31 ? LAYOUT_NHCW_64W : LAYOUT_NHCW_32W) : (v31 ? LAYOUT_NHWC_64C : LAYOUT_NHWC_32C);
            break;
          default:
            ReportErrorAndExit("Unsupported bit size for ChangeView.");
        }
        // Parentheses matter here: they make three copies of `layout`, where braces would make a
        // two-element list holding the number 3.
        return {Combination(3, layout)};
      }
      QXDK_INTERNAL_ERROR();
    }
    case RESHAPE: {
      const auto* reshape = dynamic_cast<const ReshapeInst*>(&inst);
      if (reshape == nullptr) QXDK_INTERNAL_ERROR();
      if (reshape->reshape_mode_ != 11 && reshape->reshape_mode_ != 12) return {};
      const bool window_partition = reshape->reshape_mode_ == 11;
      return One(inst, [&](size_t i, const Tensor& t) {
        const bool is_input = i < inputs;
        // The comparison works as an exclusive or. In mode 11 the outputs become NHWC and the
        // inputs keep their layout; in mode 12 it is the other way round.
        return is_input != window_partition ? FindNhwcVariant(t.GetLayout()) : t.GetLayout();
      });
    }
    case FILTER:
      // Every tensor, the outputs included, keeps its own layout: layout selection reads one
      // layout per tensor.
      return One(inst, [](size_t, const Tensor& t) { return t.GetLayout(); });
    case SUM:
      RequireLayoutsSet(inst);
      if (dynamic_cast<const SumInst&>(inst).reduce_direction != 0) {
        QXDK_INTERNAL_ERROR("Only sum on direction N can get in here");
      }
      return One(inst, [](size_t, const Tensor& t) { return FindNhwcVariant(t.GetLayout()); });
    case SCATTER:
    case GATHER:
    case ONNX_GATHER:
    case GATHER_ELEMENTS:
    case TOP_K:
      return One(inst, [](size_t, const Tensor& t) { return FindNhwcVariant(t.GetLayout()); });
    case SLICE_FILL: {
      if (inputs == 1) return {};
      const uint32_t z = inst.inputs.at(1)->GetLayout();
      const Tensor& output = *inst.outputs.at(0);
      const uint32_t y = output.GetLayout();
      // The order of a model output is already fixed, so the second input has to follow it and no
      // other orders are offered.
      if (output.IsModelOutput()) {
        const uint32_t x = FindLayoutWithOrder(z, GetLayoutOrderType(y), true);
        return {{LAYOUT_NUM, x, x}};
      }
      CombinationSet result;
      for (uint32_t t = 0; t < 15; ++t) {
        const uint32_t nhcw = FindLayoutWithOrder(z, kOrderNhcw, false);
        const uint32_t nhwc = FindLayoutWithOrder(z, kOrderNhwc, false);
        // The output must already be the NHCW or NHWC variant of the second input's layout. The
        // test does not depend on `t`, so a mismatch stops at the first pass.
        if (nhcw != y && nhwc != y) QXDK_INTERNAL_ERROR();
        const uint32_t x = FindLayoutWithOrder(z, t, false);
        // The second input and the output share one layout in every tuple, so the two cannot end
        // up in different orders.
        if (x != LAYOUT_NUM) result.insert({LAYOUT_NUM, x, x});
      }
      return result;
    }
    default:
      return {};
  }
}

}  // namespace qxdk
