// Second-generation conditional layouts: the layouts that the choices made for some tensors of an
// Inst allow on its other tensors, by layout series, widened to every equivalent layout.
#include <algorithm>
#include <array>
#include <boost/bimap.hpp>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "common/layout_helpers.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "inst/view_insts.h"
#include "march/conv_perf.h"
#include "march/v31_config.h"
#include "runtime/layout/layout_table.h"

namespace qxdk {
namespace {

using LayoutSet = std::set<uint32_t>;
using AxisSequence = std::array<int32_t, 4>;
using OrderBimap = boost::bimap<uint32_t, AxisSequence>;

// Valid modes are 0 to 9, the positions of the ten names. at() throws for other values, and a
// negative mode turns into a huge index through the cast. GetConditionalLayouts calls this only to
// word an error for mode 3 or 4.
const std::string& ChangeViewModeName(int32_t mode) {
  static const std::vector<std::string> kNames{"REINTERPRET_LAYOUT",        "FAKE_SWAP_EXCEPT_W",
                                               "FAKE_SWAP_EXCEPT_C",        "FAKE_SWAP_BETWEEN_W_AND_C",
                                               "FAKE_SWAP_BETWEEN_N_AND_H", "FAKE_SWAP_BETWEEN_N_AND_W",
                                               "FAKE_SWAP_BETWEEN_N_AND_C", "UNHANDLED_REINTERPRET",
                                               "REINTERPRET_DIM_EXCPET_W",  "REINTERPRET_DIM_EXCPET_C"};
  return kNames.at(static_cast<size_t>(mode));
}

// The axes of an order type from the outermost to the innermost.
AxisSequence AxisSequenceOf(uint32_t order_type) {
  // The permutation comes innermost axis first, so its entries are read back to front: {3, 2, 1,
  // 0} becomes {0, 1, 2, 3}.
  const std::array<int32_t, 4> innermost_first = OrderTypeToDimPermutation(order_type);
  return {innermost_first[3], innermost_first[2], innermost_first[1], innermost_first[0]};
}

// Links order types 0 to 14 with their axis sequences in both directions. Four axes have 24 orders
// and only 15 are listed, so a search by sequence can fail and must be checked. Both sides of a
// bimap are unique: if two types had the same sequence, the later one would be dropped silently
// and a lookup by its type would throw.
OrderBimap BuildOrderBimap() {
  std::vector<OrderBimap::value_type> entries;
  for (uint32_t t = 0; t < 15; ++t) entries.emplace_back(t, AxisSequenceOf(t));
  if (entries.size() != 15) QXDK_INTERNAL_ERROR("should cover all layout order.");
  return OrderBimap(entries.begin(), entries.end());
}

// The values of p serve as indices, so p must hold each of 0 to 3 once. {1, 2, 0, 3} gives {2, 0,
// 1, 3}, and composing the two in either order gives {0, 1, 2, 3}.
AxisSequence InvertPermutation(const AxisSequence& p) {
  AxisSequence q{};
  for (size_t i = 0; i < 4; ++i) q[static_cast<size_t>(p[i])] = static_cast<int32_t>(i);
  return q;
}

// Applies `second` and then `first`, so the argument order matters: first {0, 1, 3, 2} with second
// {0, 2, 3, 1} gives {0, 3, 2, 1}, and exchanging the two gives {0, 2, 1, 3}.
AxisSequence ComposePermutation(const AxisSequence& first, const AxisSequence& second) {
  AxisSequence r{};
  for (size_t i = 0; i < 4; ++i) r[i] = first[static_cast<size_t>(second[i])];
  return r;
}

// Collects the layouts a rule allows for each tensor, while the rule reads the choices already
// made through Fixed. Layouts are stored as found and widened only in Finish, so a rule may add
// one representative. The builder keeps references to the configuration and the fixed map, so both
// must outlive it.
class ConditionalBuilder {
 public:
  ConditionalBuilder(const V31Config& march, const TensorLayoutMap& fixed) : march_(march), fixed_(fixed) {}

  // LAYOUT_NUM stands for no layout and is dropped before the map is touched, so it creates no
  // entry. The overload for sets does create one, even from an empty set.
  void Add(const Tensor* t, uint32_t layout) {
    if (layout != LAYOUT_NUM) result_[t].insert(layout);
  }
  void Add(const Tensor* t, const LayoutSet& layouts) { result_[t].insert(layouts.begin(), layouts.end()); }
  // Replaces what earlier steps gave `t`, where Add unites with it. An empty set stays in the
  // result as an entry that allows nothing.
  void Set(const Tensor* t, LayoutSet layouts) { result_[t] = std::move(layouts); }
  // Whether the layouts set for `t` so far hold `layout` or one equivalent to it.
  bool Allows(const Tensor* t, uint32_t layout) const {
    const auto found = result_.find(t);
    if (found == result_.end()) return false;
    const LayoutSet wide = Widen(found->second);
    return wide.count(layout) != 0;
  }
  // Throws when `t` is not in the fixed map, so a rule that reads both ends needs both there.
  const LayoutSet& Fixed(const Tensor* t) const { return fixed_.at(t); }
  uint32_t Series(uint32_t layout) const { return march_.GetFeatureLayoutSeries(layout); }
  uint32_t BySeries(uint32_t series, const Tensor& t) const {
    return march_.GetLayoutBySeries(series, t.GetElementBitSize());
  }

  // Moves the result out of the builder, so it must be the last call and be made once.
  TensorLayoutMap Finish() {
    for (auto& [tensor, layouts] : result_) layouts = Widen(layouts);
    return std::move(result_);
  }
  static LayoutSet Widen(const LayoutSet& layouts) {
    LayoutSet wide;
    for (uint32_t layout : layouts) {
      for (uint32_t equivalent : FindEquivalentLayouts(layout)) wide.insert(equivalent);
    }
    return wide;
  }

 private:
  const V31Config& march_;
  const TensorLayoutMap& fixed_;
  TensorLayoutMap result_;
};

// The rule of both convolution kinds; a three-dimensional one has no depthwise form.
void ConvRule(const V31Config& march, const Inst& conv, const Tensor* sumin, bool depthwise, uint32_t stride_w,
              ConditionalBuilder& b) {
  const Tensor* feature = conv.inputs.at(0).get();
  const Tensor* weight = conv.inputs.at(1).get();
  const Tensor* output = conv.OutputAt();
  if (sumin != nullptr) {
    // Sumin and output may differ in element width, so a layout crosses over as its series and is
    // looked up again at the other tensor's width. If no series has a layout at that width, an
    // empty set remains.
    LayoutSet for_output;
    for (uint32_t l : b.Fixed(sumin)) {
      const uint32_t layout = b.BySeries(b.Series(l), *output);
      if (layout != LAYOUT_NUM) for_output.insert(layout);
    }
    b.Set(output, for_output);
    LayoutSet for_sumin;
    for (uint32_t l : b.Fixed(output)) {
      const uint32_t layout = b.BySeries(b.Series(l), *sumin);
      if (layout != LAYOUT_NUM) for_sumin.insert(layout);
    }
    b.Set(sumin, for_sumin);
  }
  // A list rather than a map, since one key can come back: an ordinary convolution lists the
  // 2H_16W_8C feature layout up to three times, each with a different weight series.
  std::vector<std::pair<uint32_t, LayoutSet>> pairs;
  // A pair with no layout at one side's width is left out: no layout of it could be chosen.
  const auto add_pair = [&](uint32_t feature_series, uint32_t weight_series) {
    const uint32_t fa = march.GetLayoutBySeries(feature_series, feature->GetElementBitSize());
    const uint32_t wb = march.GetLayoutBySeries(weight_series, weight->GetElementBitSize());
    if (fa == LAYOUT_NUM || wb == LAYOUT_NUM) return;
    // Stored from both ends, so that the closing loop can go from feature to weight and from
    // weight to feature.
    pairs.emplace_back(fa, LayoutSet{wb});
    pairs.emplace_back(wb, LayoutSet{fa});
  };
  if (depthwise) {
    const LayoutSet& chosen = b.Fixed(feature);
    if (chosen.size() == 1 && *chosen.begin() == b.BySeries(V31Config::L_2H_32W_4C, *feature)) {
      // A depthwise convolution of a wide input writes a wide output, whatever its sumin allows.
      const uint32_t wide = b.BySeries(V31Config::L_2H_32W_4C, *output);
      if (sumin == nullptr) {
        b.Add(output, wide);
      } else {
        // Reads the output's set derived from sumin above, so that step must come first. If the
        // set holds `wide` or an equivalent, it shrinks to `wide` alone; otherwise nothing is left
        // for the output.
        b.Set(output, b.Allows(output, wide) ? LayoutSet{wide} : LayoutSet{});
      }
    }
    add_pair(V31Config::L_2H_16W_8C, V31Config::L_4G_8N);
    // With a stride of 2 along W an ordinary convolution lists no pair, so the loop below adds
    // nothing to feature or weight.
    add_pair(V31Config::L_2H_32W_4C, V31Config::L_8G_4N);
  } else if (stride_w != 2) {
    add_pair(V31Config::L_2H_16W_8C, V31Config::L_32N_4C);
    add_pair(V31Config::L_2H_16W_8C, V31Config::L_16N_8C);
    add_pair(V31Config::L_2H_16W_8C, V31Config::L_32N_8C);
    add_pair(V31Config::L_2H_32W_4C, V31Config::L_2G_16N_4C);
    add_pair(V31Config::L_2H_32W_4C, V31Config::L_4G_8N_4C);
  }
  for (const auto& [key, layouts] : pairs) {
    // Keys are matched by exact id, not by equivalence. In an ordinary convolution, a weight fixed
    // to its 16N_8C layout leads to the feature's 2H_16W_8C layout.
    if (b.Fixed(feature).count(key) != 0) b.Add(weight, layouts);
    if (b.Fixed(weight).count(key) != 0) b.Add(feature, layouts);
  }
}

// Layouts of `to` in the order type of each layout fixed for `from`, at `to`'s width.
void PropagateLutLayouts(const V31Config& march, const Tensor* from, const Tensor* to, ConditionalBuilder& b) {
  for (uint32_t l : b.Fixed(from)) {
    const uint32_t f =
        FindLayoutWithOrder(b.BySeries(march.GetFeatureLayoutSeries(l), *to), GetLayoutOrderType(l), true);
    const qxrt_layout_info_t* rows = LayoutTableRows();
    // Takes the lowest id with the order type and block of `f` and stops there; one id is enough
    // because Finish adds its equivalents.
    for (uint32_t id = 0; id < LAYOUT_NUM; ++id) {
      if (rows[id].order_type == rows[f].order_type && IsSameLayoutBlock(id, f)) {
        b.Add(to, id);
        break;
      }
    }
  }
}

// Carries each fixed layout across the view by renaming the axes of its order: from `in` to `out`
// with the inverse of `p`, and back with `p` itself. With {0, 1, 3, 2}, the order {0, 1, 2, 3}
// becomes {0, 1, 3, 2}. `swap` also exchanges ALL_C and ALL_W and accepts no other series. The
// result tells whether a layout of `in` led to a known order; the way back does not count.
bool ChangeViewLayoutRule(const V31Config& march, const OrderBimap& orders, const Tensor* in, const Tensor* out,
                          const AxisSequence& p, bool swap, ConditionalBuilder& b) {
  const auto swapped = [&](uint32_t series) {
    if (!swap) return series;
    if (series != V31Config::L_ALL_C && series != V31Config::L_ALL_W) {
      QXDK_INTERNAL_ERROR("the series should be ALL_C or ALL_W");
    }
    return series == V31Config::L_ALL_C ? static_cast<uint32_t>(V31Config::L_ALL_W) : V31Config::L_ALL_C;
  };
  bool produced = false;
  for (uint32_t l : b.Fixed(in)) {
    // The permutations passed below are their own inverses, so the inversion matters only for one
    // such as {1, 2, 0, 3}.
    const AxisSequence r = ComposePermutation(InvertPermutation(p), orders.left.at(GetLayoutOrderType(l)));
    const auto found = orders.right.find(r);
    if (found == orders.right.end()) continue;
    b.Add(out, march.GetLayoutBySeriesAndElementType(swapped(b.Series(l)), out->GetElementType(), found->second));
    produced = true;
  }
  for (uint32_t l : b.Fixed(out)) {
    const AxisSequence r = ComposePermutation(p, orders.left.at(GetLayoutOrderType(l)));
    const auto found = orders.right.find(r);
    if (found == orders.right.end()) continue;
    b.Add(in, march.GetLayoutBySeriesAndElementType(swapped(b.Series(l)), in->GetElementType(), found->second));
  }
  return produced;
}

}  // namespace

TensorLayoutMap V31Config::GetConditionalLayouts(const Inst& inst, const TensorLayoutMap& fixed) const {
  ConditionalBuilder b(*this, fixed);
  switch (inst.GetType()) {
    case CONV: {
      const auto& conv = dynamic_cast<const ConvInst&>(inst);
      ConvRule(*this, conv, conv.GetSuminInputAndKind().first, conv.conv_type == ConvKind::DEPTHWISE, conv.stride[1],
               b);
      break;
    }
    case CONV3D: {
      const auto& conv = dynamic_cast<const Conv3dInst&>(inst);
      ConvRule(*this, conv, GetConv3dSuminInputOrBuffer(conv), false, conv.stride_w_, b);
      break;
    }
    case CONCAT_SPLIT: {
      // Widening comes before the intersection, so that tensors fixed to different ids of
      // equivalent layouts still have one in common. std::set_intersection needs sorted ranges,
      // which the sets provide.
      LayoutSet common = ConditionalBuilder::Widen(b.Fixed(inst.OutputAt()));
      for (const auto& input : inst.inputs) {
        const LayoutSet these = ConditionalBuilder::Widen(b.Fixed(input.get()));
        LayoutSet both;
        std::set_intersection(common.begin(), common.end(), these.begin(), these.end(),
                              std::inserter(both, both.begin()));
        if (both.empty()) QXDK_INTERNAL_ERROR();
        common = std::move(both);
      }
      for (uint32_t i = 0; i < inst.GetInputOutputNumber(); ++i) b.Set(inst.GetInputOutput(i), common);
      break;
    }
    case MOVE_TENSOR:
    case WARPING:
    case SLICE_FILL: {
      if (inst.GetType() == SLICE_FILL && inst.inputs.size() != 2) break;
      // In a slice fill the tensor tied to the output is input 1, which in a lowered concatenation
      // or split is the buffer for the output's earlier content; input 0 gets no entry. Ids pass
      // across unchanged, with no lookup by width.
      const Tensor* x = inst.inputs.at(inst.GetType() == SLICE_FILL ? 1 : 0).get();
      const Tensor* out = inst.OutputAt();
      b.Add(out, b.Fixed(x));
      b.Add(x, b.Fixed(out));
      break;
    }
    case LUT:
      PropagateLutLayouts(*this, inst.inputs.at(0).get(), inst.OutputAt(), b);
      PropagateLutLayouts(*this, inst.OutputAt(), inst.inputs.at(0).get(), b);
      break;
    case REORDER: {
      const Tensor* in = inst.InputAt();
      const Tensor* out = inst.OutputAt();
      const bool has_in = fixed.count(in) != 0;
      const bool has_out = fixed.count(out) != 0;
      if (!has_in && !has_out) {
        QXDK_INTERNAL_ERROR("neither of reorder input and output has existing layout requirements?");
      }
      if (!has_in) {
        b.Add(in, b.BySeries(L_2H_16W_8C, *in));
      } else if (!has_out) {
        b.Add(out, b.BySeries(L_2H_16W_8C, *out));
      } else {
        // With both ends fixed, one of them has to take 2H_16W_8C. If the input's choices include
        // that series, the input is held to it and the output gets no entry; otherwise the output
        // has to take it.
        bool added = false;
        for (uint32_t l : fixed.at(in)) {
          if (GetFeatureLayoutSeries(l) == L_2H_16W_8C) {
            b.Add(in, b.BySeries(L_2H_16W_8C, *in));
            added = true;
          }
        }
        if (!added) b.Add(out, b.BySeries(L_2H_16W_8C, *out));
      }
      break;
    }
    case CHANGE_VIEW: {
      const OrderBimap orders = BuildOrderBimap();
      const int32_t mode = dynamic_cast<const ChangeViewInst&>(inst).change_kind;
      const Tensor* in = inst.inputs.at(0).get();
      const Tensor* out = inst.outputs.at(0).get();
      bool ok = true;
      // Modes other than 3 and 4 tie nothing together: `ok` stays true and the map stays empty.
      if (mode == 3) {
        ok = ChangeViewLayoutRule(*this, orders, in, out, {0, 1, 3, 2}, true, b);
      } else if (mode == 4) {
        // The first form swaps axes 0 and 1. The second, which also swaps 2 and 3, runs only when
        // the first finds no known order for the output; what the first added for the input stays.
        ok = ChangeViewLayoutRule(*this, orders, in, out, {1, 0, 2, 3}, false, b) ||
             ChangeViewLayoutRule(*this, orders, in, out, {1, 0, 3, 2}, false, b);
      }
      if (!ok) {
        QXDK_INTERNAL_ERROR("Invalid GetConditionalLayouts for changeview mode ", ChangeViewModeName(mode));
      }
      break;
    }
    default:
      break;
  }
  return b.Finish();
}

}  // namespace qxdk
