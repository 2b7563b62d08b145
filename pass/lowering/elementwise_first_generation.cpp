// The first generation's elementwise rewrites: the multiply-add merge, addition and subtraction
// as convolutions, channel broadcast of multiplication operands, buffered and broadcast
// multiplications, the multiply-add form with constants and operand widening.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/inst.h"
#include "inst/lut_insts.h"
#include "inst/movement_insts.h"
#include "inst/output_tensor_description.h"
#include "inst/pass_utilities.h"
#include "inst/pool_insts.h"
#include "inst/roi_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor_data.h"
#include "march/interface/q7a_rounding_scale.h"
#include "march/interface/support_rules.h"
#include "pass/lowering/elementwise_lowering.h"
#include "pass/lowering/elementwise_lowering_internal.h"

namespace qxdk::pass {

// ---- First generation: multiply-add merge ----

namespace {

// The longest common prefix of `a` and `b`.
std::string CommonPrefix(const std::string& a, const std::string& b) {
  const auto mismatch = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return std::string(a.begin(), mismatch.first);
}

}  // namespace

void MergeMulAdd(PassManager& pm) {
  const TensorUses uses(pm.insts_);
  // Keyed by identity; the set's size also numbers the merged names.
  std::unordered_set<const Inst*> absorbed;
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* m = AsElementwise(inst);
    if (m == nullptr || m->mode != ElementwiseInst::MUL || m->outputs.size() != 1) continue;
    const std::shared_ptr<Tensor> o = m->outputs[0];
    if (o->IsModelOutput()) continue;
    // Only a product that the output holds in full can be handed to the addition unrounded.
    if (o->GetElementBitSize() < m->inputs.at(0)->GetElementBitSize() + m->inputs.at(1)->GetElementBitSize()) continue;
    const auto readers = uses.readers.find(o.get());
    if (readers == uses.readers.end() || readers->second.size() != 1) continue;
    Inst* reader = readers->second[0];
    if (reader->GetType() != ELEMENTWISE) continue;
    auto& a = static_cast<ElementwiseInst&>(*reader);
    if (a.mode != ElementwiseInst::ADD) continue;
    if (a.inputs.at(0) != o) QXDK_INTERNAL_ERROR();
    const std::vector<int8_t> sa = m->inputs[0]->GetShifts();
    const std::vector<int8_t> sb = m->inputs[1]->GetShifts();
    std::vector<int8_t> sums(std::max(sa.size(), sb.size()));
    for (size_t i = 0; i < sums.size(); ++i) sums[i] = static_cast<int8_t>(ShiftAt(sa, i) + ShiftAt(sb, i));
    // The multiplication rescales nothing of its own: its output must hold the product's shifts.
    if (sums != o->GetShifts()) continue;
    ++pm.num_changes_;
    if (!m->name.empty() && !a.name.empty() && m->name[0] == a.name[0]) {
      m->name = CommonPrefix(m->name, a.name);
    } else {
      m->name = "merged_muladd_" + std::to_string(absorbed.size());
    }
    m->inputs.push_back(a.inputs.at(1));
    m->mode = ElementwiseInst::MUL_ADD;
    // The product is held whole: only the addition rounds.
    m->param = a.param;
    m->outputs = a.outputs;
    absorbed.insert(&a);
  }
  if (absorbed.empty()) return;
  std::erase_if(pm.insts_, [&](const std::shared_ptr<Inst>& inst) { return absorbed.count(inst.get()) != 0; });
}

// ---- First generation: addition and subtraction as convolution ----

namespace {

bool IsFirstGeneration(const MarchConfig& march) { return march.march == kMarchQ7 || march.march == kMarchQ7A; }

// The rounding modes the first generation's post-process knows: 0 truncates, 1 rounds; a layer
// that rounds toward plus infinity is refused by name.
void CheckRoundingMode(const ElementwiseInst& e) {
  if (e.param == 0 || e.param == 1) return;
  const Inst& layer = e.original_inst != nullptr ? *e.original_inst : static_cast<const Inst&>(e);
  RefuseByRule(SupportRuleId::kFirstGenerationElementwiseRounding, "layer \"", layer.name,
               "\": Other round mode not supported");
}

// a is smaller than b along h (or w) only, with extent 1 there, or smaller along both with h = w = 1:
// the shapes a resize can repeat a into.
bool NeedsHwBroadcast(const T4<uint32_t>& a, const T4<uint32_t>& b) {
  const bool smaller_h = a.h < b.h;
  const bool smaller_w = a.w < b.w;
  if (smaller_h && !smaller_w) return a.h == 1;
  if (smaller_w && !smaller_h) return a.w == 1;
  return smaller_h && smaller_w && a.h == 1 && a.w == 1;
}

// Entry n of a per-channel list, its one entry standing for every channel, or `absent` when the
// list is empty.
template <typename T>
int32_t ChannelEntry(const std::vector<T>& values, size_t n, int32_t absent) {
  if (values.empty()) return absent;
  return values.size() == 1 ? int32_t{values[0]} : int32_t{values.at(n)};
}

// The convolution of a scaled sum multiplies the input operand by an int8 weight (its scale, or
// 2^input_left_shift), and its bias word shifts the sum-in left by 0 to 15 bits and the
// accumulator right by 0 to 31. The sum is exact at the finer of the two operands' shifts: a
// negative sum-in left shift is taken by an even sum-in scale, what is left of a negative left
// shift of either operand moves onto both terms and the accumulator shift alike, and a shift
// beyond its field moves off all three where they have the bits to give. An absent sum-in left
// shift, and an input operand given neither a scale nor a left shift, shift by 0; an absent sum-in
// scale is 1, the sum-in entering unscaled as the input operand does without a scale. Every list the
// convolution reads ends with one entry per output channel; a record that still leaves a field is
// refused by name.
void SettleScaledSumShifts(kernel::SQuantiParam& p, uint32_t k, const std::string& layer) {
  // A record that gives the input operand both a scale and a left shift is reported where the
  // weights are made.
  if (!p.input_scale.empty() && !p.input_left_shift.empty()) return;
  const bool by_scale = !p.input_scale.empty();
  std::vector<int32_t> scales(k);
  std::vector<int8_t> input_shifts(k);
  std::vector<int8_t> sumin_shifts(k);
  std::vector<int8_t> accu_shifts(k);
  std::vector<int32_t> sumin_scales(k);
  for (uint32_t j = 0; j < k; ++j) {
    int32_t in = by_scale ? 0 : ChannelEntry(p.input_left_shift, j, 0);
    int32_t su = ChannelEntry(p.sumin_left_shift, j, 0);
    int32_t accu = ChannelEntry(p.accu_right_shift, j, 0);
    int32_t sumin_scale = ChannelEntry(p.sumin_scale, j, 1);
    // An even sum-in scale takes a negative sum-in shift itself, leaving the input operand's weight.
    while (su < 0 && !p.sumin_scale.empty() && sumin_scale != 0 && sumin_scale % 2 == 0) {
      sumin_scale /= 2;
      ++su;
    }
    const int32_t finer = std::min({in, su, 0});
    in -= finer;
    su -= finer;
    accu -= finer;
    const int32_t excess = std::max(su - 15, by_scale ? 0 : in - 6);
    if (excess > 0 && excess <= std::min({by_scale ? 0 : in, su, accu})) {
      in -= excess;
      su -= excess;
      accu -= excess;
    }
    // The weight is the scale times the power of two moved onto the terms, or that of the shift;
    // beyond 2^16 neither fits whatever it multiplies.
    const int32_t up = by_scale ? -finer : in;
    const int64_t factor = (by_scale ? int64_t{ChannelEntry(p.input_scale, j, 1)} : 1) << std::min(up, 16);
    if (factor < -128 || factor > 127) {
      RefuseByRule(SupportRuleId::kFirstGenerationOperandFactor, "layer \"", layer, "\": the input operand's factor ",
                   factor, " of output channel ", j,
                   " is beyond the -128 to 127 of the first generation's int8 weight");
    }
    if (sumin_scale < 0 || sumin_scale > 32767) {
      RefuseByRule(SupportRuleId::kFirstGenerationSuminScale, "layer \"", layer, "\": the sum-in scale ", sumin_scale,
                   " of output channel ", j, " is beyond the 0 to 32767 of the first generation's bias word");
    }
    if (su > 15) {
      RefuseByRule(SupportRuleId::kFirstGenerationSuminLeftShift, "layer \"", layer, "\": the sum-in left shift ", su,
                   " of output channel ", j, " is beyond the 0 to 15 of the first generation's bias word");
    }
    if (accu < 0 || accu > 31) {
      RefuseByRule(SupportRuleId::kFirstGenerationAccumulatorShift, "layer \"", layer,
                   "\": the accumulator right shift ", accu, " of output channel ", j,
                   " is beyond the 0 to 31 of the first generation's bias word");
    }
    scales[j] = static_cast<int32_t>(factor);
    input_shifts[j] = static_cast<int8_t>(in);
    sumin_shifts[j] = static_cast<int8_t>(su);
    accu_shifts[j] = static_cast<int8_t>(accu);
    sumin_scales[j] = sumin_scale;
  }
  if (by_scale) {
    p.input_scale = std::move(scales);
  } else {
    p.input_left_shift = std::move(input_shifts);
  }
  p.sumin_left_shift = std::move(sumin_shifts);
  if (!p.accu_right_shift.empty()) p.accu_right_shift = std::move(accu_shifts);
  p.sumin_scale = std::move(sumin_scales);
}

// An int32 bias of `channels` entries along n with per-channel shifts.
std::shared_ptr<Tensor> MakeChannelBias(std::string name, std::vector<int32_t> values, std::vector<int8_t> shifts) {
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(std::move(name));
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({static_cast<uint32_t>(values.size())});
  bias->SetData(std::move(values));
  bias->SetShifts(std::move(shifts));
  return bias;
}

}  // namespace

void TileLiteralOverHW(const std::shared_ptr<Tensor>& t, const T4<uint32_t>& target) {
  QXDK_ASSERT(t->IsLiteral());
  QXDK_ASSERT(t->GetElementType() == ELEMENT_TYPE_INT8);
  const T4<uint32_t> dims = t->GetRealDim();
  const std::vector<int8_t>& values = t->GetData<int8_t>();
  std::vector<int8_t> tiled;
  tiled.reserve(target.reduceMultiply());
  for (uint32_t n = 0; n < target.n; ++n) {
    const auto batch = values.begin() + static_cast<std::ptrdiff_t>(std::min(n, dims.n - 1)) * dims.c;
    if (static_cast<size_t>(batch - values.begin()) + target.c > values.size()) QXDK_INTERNAL_ERROR();
    for (uint32_t p = 0; p < target.h * target.w; ++p) tiled.insert(tiled.end(), batch, batch + target.c);
  }
  t->ResetRealDim(target);
  t->SetData(std::move(tiled));
}

std::shared_ptr<RoiResizeInst> MakeBroadcastResize(PassManager& pm, const std::shared_ptr<Tensor>& t,
                                                   T4<uint32_t> target) {
  const MarchConfig& march = *pm.march_config_;
  const T4<uint32_t> dims = t->GetRealDim();
  target.h = std::max(target.h, dims.h);
  target.w = std::max(target.w, dims.w);
  auto copy = t->Clone();
  copy->DetachFromParent();
  copy->name = "BROADCAST_" + t->name;
  if (!copy->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
  copy->SetTensorType(kTensorFeature);
  copy->ResetFeatureType();
  copy->ResetRealDim(target);
  const auto bits = static_cast<int32_t>(march.roi_resize_precision_bits);
  const int32_t unit = 1 << bits;
  // A step of 0 reads the one row (column) again for every output row (column).
  const HwPair<int32_t> step{dims.h < target.h ? 0 : unit, dims.w < target.w ? 0 : unit};
  const int32_t intermediate = march.roi_resize_values.empty() ? 0 : *march.roi_resize_values.begin();
  return std::make_shared<RoiResizeInst>(copy->name, t, copy, HwPair<int32_t>{0, 0},
                                         HwPair<int32_t>{static_cast<int32_t>(dims.h), static_cast<int32_t>(dims.w)},
                                         step, HwPair<int32_t>{bits, bits}, 0, intermediate);
}

std::vector<std::shared_ptr<Inst>> BuildConvForElementwiseAdd(PassManager& pm, const std::string& name,
                                                              std::shared_ptr<Tensor> i0, std::shared_ptr<Tensor> i1,
                                                              const std::shared_ptr<Tensor>& o, bool subtract,
                                                              kernel::SQuantiParam* param, int32_t rounding) {
  if (i0 == nullptr || i1 == nullptr || o == nullptr) QXDK_INTERNAL_ERROR();
  // An operand of one batch under an output of several: a constant is repeated for every batch,
  // a feature is left to the CPU multiply-add, which reads its one batch for each of the output's.
  for (const std::shared_ptr<Tensor>& t : {i0, i1}) {
    const T4<uint32_t> dims = t->GetRealDim();
    const uint32_t batches = o->GetRealDim().n;
    if (dims.n == batches || !t->IsLiteral() || !t->IsRoot()) continue;
    if (dims.n != 1) QXDK_INTERNAL_ERROR(t->name, " holds ", dims.n, " batches of the ", batches, " of ", o->name);
    t->ResetRealDim({batches, dims.h, dims.w, dims.c});
    if (!RepeatDataAlongN(t->GetElementType(), *t, batches)) QXDK_INTERNAL_ERROR();
  }
  if (i0->GetRealDim().n != i1->GetRealDim().n) return {};
  std::vector<std::shared_ptr<Inst>> result;
  // Only operands of equal c can be aligned; any other difference is the shape error below.
  if (i0->GetRealDim() != i1->GetRealDim() && i0->GetRealDim().c == i1->GetRealDim().c) {
    if (IsOneByOne(i0->GetRealDim()) && i0->IsLiteral()) {
      TileLiteralOverHW(i0, i1->GetRealDim());
    } else if (IsOneByOne(i1->GetRealDim()) && i1->IsLiteral()) {
      TileLiteralOverHW(i1, i0->GetRealDim());
    } else {
      if (NeedsHwBroadcast(i0->GetRealDim(), i1->GetRealDim())) {
        const T4<uint32_t> a = i0->GetRealDim();
        const T4<uint32_t> b = i1->GetRealDim();
        auto resize = MakeBroadcastResize(pm, i0, {a.n, b.h, b.w, a.c});
        i0 = resize->outputs.at(0);
        result.push_back(resize);
      }
      if (NeedsHwBroadcast(i1->GetRealDim(), i0->GetRealDim())) {
        const T4<uint32_t> a = i0->GetRealDim();
        const T4<uint32_t> b = i1->GetRealDim();
        auto resize = MakeBroadcastResize(pm, i1, {b.n, a.h, a.w, b.c});
        i1 = resize->outputs.at(0);
        result.push_back(resize);
      }
    }
  }
  if (i0->GetRealDim() != i1->GetRealDim()) {
    QXDK_INTERNAL_ERROR("elementwise add two inputs shape(H,W) not same and cannot broadcast");
  }

  // The feature operand is multiplied by the weights, the other enters as the sumin; the
  // weights can only shift the feature left, by at most 6 bits.
  std::shared_ptr<Tensor> feature;
  std::shared_ptr<Tensor> sumin;
  if (param == nullptr) {
    const int32_t a = MaxShiftDifference(i0->GetShifts(), i1->GetShifts());
    if (subtract) {
      if (a > 6) return {};
      feature = i1;
      sumin = i0;
    } else {
      const int32_t b = MaxShiftDifference(i1->GetShifts(), i0->GetShifts());
      if (a < b && a <= 6) {
        feature = i1;
        sumin = i0;
      } else if (b <= 6) {
        feature = i0;
        sumin = i1;
      } else {
        return {};
      }
    }
  } else {
    if (subtract) QXDK_INTERNAL_ERROR("SElementwiseSub not implemented");
    feature = i0;
    sumin = i1;
  }

  const uint32_t k = o->GetRealDim().c;
  const std::vector<int8_t> so = o->GetShifts();
  const std::vector<int8_t> sf = feature->GetShifts();
  const std::vector<int8_t> ss = sumin->GetShifts();
  if (so.size() != k) QXDK_INTERNAL_ERROR();
  if (sf.size() != k) QXDK_INTERNAL_ERROR();
  if (ss.size() != k) QXDK_INTERNAL_ERROR();

  // Groups of 8 channels run grouped by the software; another count is one group.
  const uint32_t g = k % 8 == 0 ? 8 : k;
  const int32_t sign = subtract ? -1 : 1;
  std::vector<int8_t> weights(static_cast<size_t>(k) * g, 0);
  std::vector<int8_t> weight_shifts(k, 0);
  if (param == nullptr) {
    for (uint32_t j = 0; j < k; ++j) {
      const auto l = static_cast<int8_t>(ss[j] > sf[j] ? ss[j] - sf[j] : 0);
      if (l > 6) QXDK_INTERNAL_ERROR("max input left shift 6");
      if (l < 0) QXDK_INTERNAL_ERROR("weight negative shift not allowed");
      weights[static_cast<size_t>(j) * g + j % g] = static_cast<int8_t>(sign * (1 << l));
      weight_shifts[j] = l;
    }
  } else {
    if (param->input_left_shift.empty() == param->input_scale.empty()) {
      QXDK_INTERNAL_ERROR(" input_left_shift and input_scale are exclusive parameters");
    }
    for (uint32_t j = 0; j < k; ++j) {
      int32_t entry = 0;
      if (!param->input_scale.empty()) {
        entry = param->input_scale.size() == 1 ? param->input_scale[0] : param->input_scale.at(j);
        if (entry > 127) QXDK_INTERNAL_ERROR("max input scale 127");
      } else {
        const int32_t shift =
            param->input_left_shift.size() == 1 ? param->input_left_shift[0] : param->input_left_shift.at(j);
        if (shift > 6) QXDK_INTERNAL_ERROR("max input left shift 6");
        if (shift < 0) QXDK_INTERNAL_ERROR("weight negative shift not allowed");
        entry = 1 << shift;
      }
      weights[static_cast<size_t>(j) * g + j % g] = static_cast<int8_t>(entry);
    }
    param->input_left_shift.clear();
    param->input_scale.clear();
  }

  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(subtract ? "negative_unit_weight" : "unit_weight");
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({k, 1, 1, g});
  weight->SetData(std::move(weights));
  weight->SetShifts(weight_shifts);

  // A scale-quantised sum rounds in the bias encoding, which knows the post-process that
  // truncates after the output scale; one quantised by its tensors' shifts takes half an output
  // unit here.
  std::vector<int32_t> bias_values;
  std::vector<int8_t> bias_shifts;
  if (rounding == 1 && param == nullptr) {
    pm.march_config_->ComputeRoundingBias(sf, weight_shifts, so, &bias_values, &bias_shifts, param);
    bias_values = PerChannel(std::move(bias_values), k);
    bias_shifts = PerChannel(std::move(bias_shifts), k);
  } else {
    bias_values.assign(k, 0);
    bias_shifts.assign(k, 0);
    if (param != nullptr) param->bias_left_shift.assign(k, 0);
  }
  auto bias = MakeChannelBias("rounding_bias", std::move(bias_values), std::move(bias_shifts));

  auto conv = MakeConvInst(name, feature, weight, bias, sumin, o, {1, 1}, {0, 0}, {1, 1}, k / g);
  conv->conv_type = k % 8 == 0 ? ConvKind::GROUP_BY_SW : ConvKind::NORMAL;
  if (param != nullptr) {
    conv->SetSQuantiParam(*param);
    conv->enable_rounding = rounding == 1;
  }
  result.push_back(conv);
  return result;
}

void ConvertElementwiseAddToConv(PassManager& pm) {
  if (!IsFirstGeneration(*pm.march_config_)) QXDK_INTERNAL_ERROR();
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    // An instruction of fewer than two inputs has no second operand to add.
    if (e == nullptr || e->inputs.size() < 2 ||
        !HasMode(*e, {ElementwiseInst::ADD, ElementwiseInst::S_ADD, ElementwiseInst::SUB})) {
      result.push_back(inst);
      continue;
    }
    const bool int8 = e->inputs[0]->GetElementType() == ELEMENT_TYPE_INT8 &&
                      e->inputs[1]->GetElementType() == ELEMENT_TYPE_INT8 &&
                      e->outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8;
    if (!int8) {
      result.push_back(inst);
      continue;
    }
    CheckRoundingMode(*e);
    if (e->sq_param != nullptr && e->mode == ElementwiseInst::S_ADD) {
      const Inst& layer = e->original_inst != nullptr ? *e->original_inst : static_cast<const Inst&>(*e);
      SettleScaledSumShifts(*e->sq_param, e->outputs[0]->GetRealDim().c, layer.name);
    }
    std::vector<std::shared_ptr<Inst>> made =
        BuildConvForElementwiseAdd(pm, "conv_of_" + e->name, e->inputs[0], e->inputs[1], e->outputs[0],
                                   e->mode == ElementwiseInst::SUB, e->sq_param.get(), e->param);
    if (made.empty()) {
      QXDK_WARN("cannot convert elementwise add ", e->name, e->sq_param != nullptr ? " to sconv" : " to conv");
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    for (const auto& m : made) {
      m->SetOriginalInst(original);
      result.push_back(m);
    }
  }
  pm.insts_ = std::move(result);
}

// ---- First generation: channel broadcast of multiplication operands ----

namespace {

// Operands of one channel of the instructions of `modes` made as wide as the other operand; with
// `spatial`, also where the operands' H and W differ (one of them 1), which the sum's own
// broadcast repeats afterwards.
void BroadcastOperandAlongCByConv(PassManager& pm, std::initializer_list<int32_t> modes, bool spatial) {
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, modes)) {
      result.push_back(inst);
      continue;
    }
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> a = e->inputs[0]->GetRealDim();
    const T4<uint32_t> b = e->inputs[1]->GetRealDim();
    const auto fits = [spatial](uint32_t p, uint32_t q) { return p == q || (spatial && (p == 1 || q == 1)); };
    const bool candidate = e->inputs[1]->GetElementType() == ELEMENT_TYPE_INT8 &&
                           e->outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8 && a.n == b.n && fits(a.h, b.h) &&
                           fits(a.w, b.w) && ((a.c == 1 && b.c > 1) || (b.c == 1 && a.c > 1));
    if (!candidate) {
      result.push_back(inst);
      continue;
    }
    CheckRoundingMode(*e);
    const bool first = a.c == 1;
    const std::shared_ptr<Tensor> x = e->inputs[first ? 0 : 1];
    const uint32_t c = first ? b.c : a.c;
    const T4<uint32_t> own = x->GetRealDim();
    const T4<uint32_t> target{own.n, own.h, own.w, c};
    ++pm.num_changes_;
    if (x->IsLiteral()) {
      if (first) {
        const std::shared_ptr<Tensor>& input = x;
        QXDK_ASSERT(input->GetElementType() == ELEMENT_TYPE_INT8);
      }
      // One channel per position: each value repeated c times in place.
      std::vector<int8_t> values;
      values.reserve(target.reduceMultiply());
      for (int8_t v : x->GetData<int8_t>()) values.insert(values.end(), c, v);
      x->name += "_to_broadcast";
      x->DetachFromParent();
      x->ResetFeatureType();
      x->ResetRealDim(target);
      x->SetData(std::move(values));
      result.push_back(inst);
      continue;
    }
    // A feature: a 1 x 1 convolution of c unit kernels copies its one channel c times.
    const std::string name = e->name + "_broadcast_c";
    auto widened = x->Clone();
    widened->DetachFromParent();
    widened->name = x->name + "_to_conv";
    if (!widened->IsRoot()) QXDK_INTERNAL_ERROR("tensor type should be set from root");
    widened->SetTensorType(kTensorFeature);
    widened->ResetFeatureType();
    widened->ResetRealDim(target);
    auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>("unit_weight_of_" + name);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({c, 1, 1, 1});
    weight->SetData(std::vector<int8_t>(c, 1));
    weight->SetShift(0);
    auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>("bias_of_" + name);
    bias->SetDimVectorMapper({0});
    bias->SetRealDimVector({c});
    bias->SetData(std::vector<int32_t>(c, 0));
    bias->SetShift(0);
    auto conv = MakeConvInst(name, x, weight, bias, nullptr, widened, {1, 1}, {0, 0}, {1, 1}, 1);
    conv->conv_type = ConvKind::NORMAL;
    conv->SetOriginalInst(e->original_inst != nullptr ? e->original_inst.get() : e);
    e->ReplaceInput(x.get(), widened);
    result.push_back(conv);
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

}  // namespace

void BroadcastMulOperandAlongCByConv(PassManager& pm) {
  BroadcastOperandAlongCByConv(pm, {ElementwiseInst::MUL, ElementwiseInst::S_MUL}, false);
}

void BroadcastSumOperandAlongCByConv(PassManager& pm) {
  BroadcastOperandAlongCByConv(pm, {ElementwiseInst::ADD, ElementwiseInst::S_ADD, ElementwiseInst::SUB}, true);
}

// ---- First generation: buffered and broadcast multiplication ----

namespace {

// The checks both multiplication rewrites make first: the channel count of the output, whose
// shift list and the operands' must have one entry per channel.
uint32_t CheckMulShifts(const ElementwiseInst& e) {
  const uint32_t c = e.outputs.at(0)->GetRealDim().c;
  if (e.outputs[0]->GetShifts().size() != c) QXDK_INTERNAL_ERROR();
  if (e.inputs.at(0)->GetShifts().size() != c) QXDK_INTERNAL_ERROR();
  if (e.inputs.at(1)->GetShifts().size() != c) QXDK_INTERNAL_ERROR();
  return c;
}

// The bias values and shifts of a multiplication: the march's rounding bias, or zeros when it
// truncates. Marks the output as written by the convolution unit.
std::pair<std::vector<int32_t>, std::vector<int8_t>> MulBias(const PassManager& pm, ElementwiseInst& e, uint32_t c) {
  e.outputs[0]->SetOutputKind(1);
  CheckRoundingMode(e);
  std::vector<int32_t> values;
  std::vector<int8_t> shifts;
  if (e.param == 1) {
    pm.march_config_->ComputeRoundingBias(e.inputs[0]->GetShifts(), e.inputs[1]->GetShifts(), e.outputs[0]->GetShifts(),
                                          &values, &shifts, e.sq_param.get());
  } else {
    values.assign(c, 0);
    shifts.assign(c, 0);
  }
  return {std::move(values), std::move(shifts)};
}

// Every non-empty list replaced by `c` copies of its first value.
template <typename T>
void FillWithFirst(std::vector<T>& values, uint32_t c) {
  if (!values.empty()) values.assign(c, T{values[0]});
}

template <typename T>
bool AllEqual(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

// The buffered form is one flattened depthwise convolution whose channels are not the layer's:
// its post-process takes one set of scales and shifts for the whole layer.
bool HasOneScaleForAllChannels(const kernel::SQuantiParam& p) {
  return AllEqual(p.accu_right_shift) && AllEqual(p.output_right_shift) && AllEqual(p.sumin_left_shift) &&
         AllEqual(p.bias_left_shift) && AllEqual(p.output_scale) && AllEqual(p.sumin_scale);
}

}  // namespace

// The buffers are the multiplication's own working store: as features they would be read
// before anything wrote them, which the batch grouping and the segmentation refuse.
std::shared_ptr<Tensor> CreateMulScratchBuffer(std::string name, const T4<uint32_t>& dims) {
  auto buffer = Tensor::CreateBuffer(std::move(name), ELEMENT_TYPE_INT8);
  buffer->SetDefaultDimVectorMapper(false);
  buffer->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  buffer->SetShift(0);
  return buffer;
}

void ConvertMulToBufferedMul(PassManager& pm) {
  if (!IsFirstGeneration(*pm.march_config_)) return;
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::MUL, ElementwiseInst::S_MUL})) continue;
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR(e->name, ": Invalid elementwise_mul input size");
    if (e->outputs.size() != 1) QXDK_INTERNAL_ERROR(e->name, ": Invalid elementwise_mul output size");
    const Tensor& a = *e->inputs[0];
    const Tensor& b = *e->inputs[1];
    const Tensor& o = *e->outputs[0];
    const bool int8 = a.GetElementType() == ELEMENT_TYPE_INT8 && b.GetElementType() == ELEMENT_TYPE_INT8 &&
                      o.GetElementType() == ELEMENT_TYPE_INT8;
    if (b.GetRealDim() != a.GetRealDim() || IsSmall(a.GetRealDim()) || !int8 || !o.HasUniformShift()) continue;
    const uint32_t c = CheckMulShifts(*e);
    if (e->sq_param != nullptr && !HasOneScaleForAllChannels(*e->sq_param)) {
      const Inst& layer = e->original_inst != nullptr ? *e->original_inst : static_cast<const Inst&>(*e);
      RefuseByRule(SupportRuleId::kFirstGenerationScaledMultiplicationByChannel, "layer \"", layer.name,
                   "\": a scale-quantised multiplication of two feature maps applies one output scale and "
                   "shift to every channel on the first generation, and its scales or shifts differ by "
                   "channel");
    }
    ++pm.num_changes_;
    e->mode = e->sq_param != nullptr ? ElementwiseInst::Q7_BUFFERED_MUL_SQUANTI : ElementwiseInst::Q7_BUFFERED_MUL;
    const T4<uint32_t> d = o.GetRealDim();
    const uint32_t g = T4<uint32_t>(1, d.h, AlignCeil<uint32_t>(d.w, 8), AlignCeil<uint32_t>(d.c, 4)).reduceMultiply();
    auto fs = CreateMulScratchBuffer("Buf_for_fs_" + e->name, {d.n, 1, 16, g});
    auto f1ro = CreateMulScratchBuffer("Buf_for_f1ro_" + e->name, {d.n, 1, 1, g});
    auto fw = CreateMulScratchBuffer("Buf_for_fw_" + e->name, {1, AlignCeil<uint32_t>(g, 16) / 16 * 9, 8, 4});
    auto [values, shifts] = MulBias(pm, *e, c);
    // The buffered form applies one bias to every channel of its flattened depthwise convolution,
    // which has as many channels as the mode's bias region has entries.
    const uint32_t bias_entries = e->MakeModeConfig(Roi(T4<int32_t>(0, 0, 0, 0), d))[5].size.n;
    values.assign(bias_entries, values.at(0));
    shifts.assign(bias_entries, shifts.at(0));
    auto fb = MakeChannelBias("Buf_as_fb_" + e->name, std::move(values), std::move(shifts));
    if (e->sq_param != nullptr) {
      kernel::SQuantiParam& p = *e->sq_param;
      FillWithFirst(p.accu_right_shift, c);
      FillWithFirst(p.output_right_shift, c);
      FillWithFirst(p.sumin_left_shift, c);
      FillWithFirst(p.bias_left_shift, c);
      FillWithFirst(p.output_scale, c);
      FillWithFirst(p.sumin_scale, c);
    }
    e->inputs.insert(e->inputs.end(), {fs, f1ro, fw, fb});
    if (e->inputs.size() != 6) QXDK_INTERNAL_ERROR();
  }
}

void ConvertMulToWeightAndBiasBuffers(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::MUL, ElementwiseInst::S_MUL})) continue;
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    const T4<uint32_t> a = e->inputs[0]->GetRealDim();
    const T4<uint32_t> b = e->inputs[1]->GetRealDim();
    if (a.n != b.n || a.c != b.c || (!IsOneByOne(a) && !IsOneByOne(b))) continue;
    // The broadcast form is a depthwise convolution, which reads and writes int8 values; operands
    // of one shape with wider values stay a multiplication of the elementwise unit.
    const bool int8 = e->inputs[0]->GetElementType() == ELEMENT_TYPE_INT8 &&
                      e->inputs[1]->GetElementType() == ELEMENT_TYPE_INT8 &&
                      e->outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8;
    if (a == b && !int8) continue;
    const uint32_t c = CheckMulShifts(*e);
    if (!IsOneByOne(b)) {
      // The operand of one position is always the second.
      const std::shared_ptr<Tensor> first = e->inputs[0];
      e->SetFirstInput(e->inputs[1]);
      e->SetSecondInput(first);
    }
    ++pm.num_changes_;
    e->mode = e->sq_param != nullptr ? ElementwiseInst::Q7_BROADCAST_MUL_SQUANTI : ElementwiseInst::Q7_BROADCAST_MUL;
    auto weight = CreateMulScratchBuffer("BUF1_as_weight", {1, AlignCeil<uint32_t>(c, 16) / 16 * 9, 8, 4});
    auto [values, shifts] = MulBias(pm, *e, c);
    auto bias = MakeChannelBias("BUF2_as_bias", PerChannel(std::move(values), c), PerChannel(std::move(shifts), c));
    e->inputs.insert(e->inputs.end(), {weight, bias});
    if (e->inputs.size() != 4) QXDK_INTERNAL_ERROR();
  }
}

// ---- First generation: multiply-add form and operand widening ----

namespace {

// A one-value constant of kind 5 along c, which the hardware repeats.
template <uint32_t kType, typename T>
std::shared_ptr<Tensor> MakeOneValueConstant(std::string name, T value, int8_t shift) {
  auto constant = Tensor::CreateLiteral<kType>(std::move(name));
  constant->SetChannelDimVectorMapper();
  constant->SetRealDimVector({1});
  constant->SetData(std::vector<T>{value});
  constant->SetShift(shift);
  constant->SetTensorType(kTensorLiteralFeature);
  return constant;
}

uint32_t OperandBits(const Tensor& input) {
  QXDK_ASSERT((input.GetElementType() == ELEMENT_TYPE_INT4) || (input.GetElementType() == ELEMENT_TYPE_INT8) ||
              (input.GetElementType() == ELEMENT_TYPE_INT16));
  return input.GetElementBitSize();
}

std::vector<std::shared_ptr<Inst>> RoundedSumOnTheCpu(const std::shared_ptr<Inst>& inst, ElementwiseInst& e);
std::vector<std::shared_ptr<Inst>> RoundedMultiplyAddOnTheCpu(const std::shared_ptr<Inst>& inst, ElementwiseInst& e,
                                                              const std::shared_ptr<Tensor>& a,
                                                              const std::shared_ptr<Tensor>& b,
                                                              const std::shared_ptr<Tensor>& c);

int32_t ShiftOf(const Tensor& t, size_t n) { return ShiftAt(t.GetShifts(), n); }

// Whether `a` has at least `b`'s shift in every channel and more in one.
bool FinerEverywhere(const Tensor& a, const Tensor& b) {
  const uint32_t k = std::max<uint32_t>(a.GetShifts().size(), b.GetShifts().size());
  bool finer = false;
  for (size_t n = 0; n < k; ++n) {
    if (ShiftOf(a, n) < ShiftOf(b, n)) return false;
    finer = finer || ShiftOf(a, n) > ShiftOf(b, n);
  }
  return finer;
}

// The one multiply-add of a sum shifts it right toward minus infinity; a sum that rounds and
// needs that shift, and does not fit the exact two-stage form, is refused rather than given values
// one below its layer's. `x_shift` is the shift of the first term (a product's is the sum of its
// operands').
void RequireExactSum(const ElementwiseInst& e, const std::function<int32_t(size_t)>& x_shift, const Tensor& y) {
  if (e.param != 1) return;
  const Tensor& out = *e.outputs.at(0);
  const uint32_t k = out.GetRealDim().c;
  for (size_t n = 0; n < k; ++n) {
    if (std::max(x_shift(n), ShiftOf(y, n)) <= ShiftOf(out, n)) continue;
    const Inst& layer = e.original_inst != nullptr ? *e.original_inst : static_cast<const Inst&>(e);
    RefuseByRule(SupportRuleId::kFirstGenerationRoundingShiftedSum, "layer \"", layer.name, "\": a rounding ",
                 e.mode == ElementwiseInst::SUB ? "subtraction" : "addition",
                 " that shifts its result right, of operands too wide or too far apart in shift for an "
                 "exact 16-bit sum, is not supported on the first generation, whose CPU multiply-add "
                 "rounds that shift down");
  }
}

}  // namespace

void ConvertToMulAddWithConstants(PassManager& pm) {
  if (IsSecondGeneration(*pm.march_config_)) {
    QXDK_INTERNAL_ERROR("V31 family supports elementwise mul and add natively.");
  }
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e != nullptr && e->mode == ElementwiseInst::MUL_ADD && e->param == 1 && e->inputs.size() == 3) {
      // A merged product and addition that rounds.
      CheckRoundingMode(*e);
      std::vector<std::shared_ptr<Inst>> made =
          RoundedMultiplyAddOnTheCpu(inst, *e, e->inputs[0], e->inputs[1], e->inputs[2]);
      if (made.empty()) {
        const Tensor& x = *e->inputs[0];
        const Tensor& y = *e->inputs[1];
        RequireExactSum(
            *e, [&](size_t n) { return ShiftOf(x, n) + ShiftOf(y, n); }, *e->inputs[2]);
        made.push_back(inst);
      }
      result.insert(result.end(), made.begin(), made.end());
      ++pm.num_changes_;
      continue;
    }
    if (e == nullptr || !HasMode(*e, {ElementwiseInst::ADD, ElementwiseInst::MUL, ElementwiseInst::SUB})) {
      result.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    if (e->inputs.size() != 2) QXDK_INTERNAL_ERROR();
    CheckRoundingMode(*e);
    if (std::vector<std::shared_ptr<Inst>> made = RoundedSumOnTheCpu(inst, *e); !made.empty()) {
      result.insert(result.end(), made.begin(), made.end());
      continue;
    }
    result.push_back(inst);
    std::shared_ptr<Tensor> x = e->inputs[0];
    std::shared_ptr<Tensor> y = e->inputs[1];
    if (e->mode != ElementwiseInst::MUL)
      RequireExactSum(
          *e, [&](size_t n) { return ShiftOf(*x, n); }, *y);
    if (e->mode == ElementwiseInst::ADD) {
      // The multiply-add shifts its addend onto the product's shift: the finer operand is the
      // product, so that the addend moves left, exactly.
      if (y->GetRealDim().c == e->outputs.at(0)->GetRealDim().c && FinerEverywhere(*y, *x)) std::swap(x, y);
      e->inputs = {x, MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const1", 1, 0), y};
    } else if (e->mode == ElementwiseInst::MUL) {
      // A rounding product adds half an output unit: 1 at the output's shift plus one, which the
      // multiply-add brings to the product's shift; where the product needs no shift it adds 0.
      const int8_t shift = e->outputs.at(0)->GetShifts().at(0);
      e->inputs = {x, y,
                   e->param == 1 ? MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_half", 1,
                                                                                   static_cast<int8_t>(shift + 1))
                                 : MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const0", 0, shift)};
    } else if (const uint32_t k = e->outputs.at(0)->GetRealDim().c; y->GetRealDim().c != k) {
      // The multiply-add repeats its second factor along C but not its first: a subtrahend of
      // fewer channels is the second factor, against -1 in every channel of the output.
      auto minus_one = MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const_neg1", -1, 0);
      minus_one->SetRealDimVector({k});
      minus_one->SetData(std::vector<int8_t>(k, -1));
      e->inputs = {minus_one, y, x};
    } else {
      e->inputs = {y, MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e->name + "_const_neg1", -1, 0), x};
    }
    e->mode = ElementwiseInst::MUL_ADD;
  }
  pm.insts_ = std::move(result);
}

void WidenElementwiseOperandsTo16Bit(PassManager& pm) {
  const PassManager* pc = &pm;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    ElementwiseInst* e = AsElementwise(inst);
    if (e == nullptr ||
        !HasMode(*e, {ElementwiseInst::MUL_ADD, ElementwiseInst::SQUARE_ADD, ElementwiseInst::MUL_ADD_WITH_SHIFTS})) {
      result.push_back(inst);
      continue;
    }
    // The int32 accumulator of a split rounding stage: the CPU operator reads every operand
    // whole, and the units never see it.
    if (e->mode == ElementwiseInst::MUL_ADD_WITH_SHIFTS && e->inputs.at(0)->GetElementType() == ELEMENT_TYPE_INT32) {
      result.push_back(inst);
      continue;
    }
    if (e->mode != ElementwiseInst::MUL_ADD_WITH_SHIFTS && e->inputs.size() != 3) {
      QXDK_INTERNAL_ERROR("failed to convert int8 to int16 for ", e->name, ", input number invalid.");
    }
    // An operand of 32 bits (a convolution's int32 output added to a feature) has no form in the
    // elementwise unit or the CPU multiply-add, which read 4-, 8- and 16-bit operands.
    for (size_t k = 0; k < 3; ++k) {
      const Tensor& operand = *e->inputs.at(k);
      const uint32_t type = operand.GetElementType();
      if (type == ELEMENT_TYPE_INT4 || type == ELEMENT_TYPE_INT8 || type == ELEMENT_TYPE_INT16) continue;
      const Inst& layer = e->original_inst != nullptr ? *e->original_inst : *e;
      RefuseByRule(SupportRuleId::kFirstGenerationElementwiseInputTypes, "layer \"", layer.name,
                   "\": unsupport element-wise input types: the ", GetElementTypeName(type), " operand \"",
                   operand.name,
                   "\" is not supported on the first generation, whose elementwise unit and CPU "
                   "multiply-add read int4, int8 and int16 operands");
    }
    std::array<uint32_t, 3> bits{};
    for (size_t k = 0; k < 3; ++k) bits[k] = OperandBits(*e->inputs.at(k));
    const std::vector<std::array<uint32_t, 3>>& allowed =
        pc->march_config_->elementwise_config.allowed_bit_sizes_for_abc;
    QXDK_ASSERT(!pc->march_config_->elementwise_config.allowed_bit_sizes_for_abc.empty());
    // The fitting triple that widens the fewest operands; the first of equals.
    const std::array<uint32_t, 3>* chosen = nullptr;
    int32_t fewest = 4;
    for (const auto& t : allowed) {
      if (t[0] < bits[0] || t[1] < bits[1] || t[2] < bits[2]) continue;
      const int32_t widened = (t[0] > bits[0]) + (t[1] > bits[1]) + (t[2] > bits[2]);
      if (widened < fewest) {
        fewest = widened;
        chosen = &t;
      }
    }
    if (chosen == nullptr)
      RefuseByRule(SupportRuleId::kFirstGenerationElementwiseInputTypes, "unsupport element-wise input types");
    Inst* original = e->original_inst != nullptr ? e->original_inst.get() : e;
    for (size_t k = 0; k < 3; ++k) {
      // An int4 operand is read as int8.
      const uint32_t current_bit_size = bits[k] == 4 ? 8 : bits[k];
      const uint32_t target_bit_size = (*chosen)[k];
      QXDK_ASSERT(current_bit_size <= target_bit_size);
      if (current_bit_size == target_bit_size) continue;
      ++pm.num_changes_;
      const std::shared_ptr<Tensor> input = e->inputs[k];
      if (input->IsLiteral()) {
        if (input->GetElementType() != ELEMENT_TYPE_INT8) QXDK_INTERNAL_ERROR();
        if (!input->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
        const std::vector<int8_t>& narrow = input->GetData<int8_t>();
        std::vector<int16_t> wide(narrow.begin(), narrow.end());
        input->attributes->element_type = ELEMENT_TYPE_INT16;
        input->SetData(std::move(wide));
        continue;
      }
      if (input->GetTensorType() != kTensorFeature) QXDK_INTERNAL_ERROR();
      // A feature is copied into int16 by x x 1 + 0 just before E.
      auto wide = input->Clone();
      wide->DetachFromParent();
      wide->name = input->name + "_as_" + "int16";
      wide->attributes->element_type = ELEMENT_TYPE_INT16;
      wide->SetTensorType(kTensorFeature);
      wide->ResetFeatureType();
      const std::string prefix = input->name + "_8bit_to_16bit";
      auto one = MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(prefix + "_const1", 1, 0);
      auto zero = MakeOneValueConstant<ELEMENT_TYPE_INT16, int16_t>(prefix + "_const0", 0, 0);
      auto producer = MakeElementwiseInst(prefix + "_producer", ElementwiseInst::MUL_ADD, {input, one, zero}, wide);
      producer->param = e->param;
      producer->SetOriginalInst(original);
      result.push_back(producer);
      e->inputs[k] = wide;
    }
    result.push_back(inst);
  }
  pm.insts_ = std::move(result);
}

// ---- Second revision: rounding that the truncating post-process cannot hold ----

namespace {

template <typename T>
T EntryOrFirst(const std::vector<T>& values, size_t n) {
  return n < values.size() ? values[n] : values.at(0);
}

// The largest magnitude that the accumulator of output channel n reaches after its right shift:
// every feature value at its extreme against the channel's weights, the bias and the sumin term.
// Nothing when an operand is not of the widths the bound knows.
std::optional<int64_t> AccumulatorBound(const ConvInst& conv, const kernel::SQuantiParam& p, size_t n, uint32_t k) {
  const Tensor& feature = *conv.inputs.at(0);
  const Tensor& weight = *conv.inputs.at(1);
  const Tensor& bias = *conv.inputs.at(2);
  if (feature.GetElementType() != ELEMENT_TYPE_INT8 || weight.GetElementType() != ELEMENT_TYPE_INT8 ||
      bias.GetElementType() != ELEMENT_TYPE_INT32) {
    return std::nullopt;
  }
  const std::vector<int8_t>& w = weight.GetData<int8_t>();
  if (w.empty() || w.size() % k != 0) return std::nullopt;
  const size_t per_channel = w.size() / k;
  int64_t sum = 0;
  for (size_t i = n * per_channel; i < (n + 1) * per_channel; ++i) sum += std::abs(int64_t{w[i]}) * 128;
  const int32_t left = EntryOrFirst(p.bias_left_shift, n);
  if (left < 0 || left > 31) return std::nullopt;
  sum += std::abs(int64_t{bias.GetData<int32_t>().at(n)}) << left;
  if (const Tensor* sumin = conv.GetSuminInput(); sumin != nullptr) {
    const int32_t sumin_left = EntryOrFirst(p.sumin_left_shift, n);
    if (sumin->GetElementType() != ELEMENT_TYPE_INT8 || sumin_left < 0 || sumin_left > 31) return std::nullopt;
    sum += (int64_t{128} * EntryOrFirst(p.sumin_scale, n)) << sumin_left;
  }
  const int32_t accu = EntryOrFirst(p.accu_right_shift, n);
  if (accu < 0 || accu > 62) return std::nullopt;
  return (sum >> accu) + 1;
}

// Whether the CPU stage, which neither clamps its operand to 16 bits nor widens its product past
// 32, gives the scale stage's values for every accumulator up to `bound` without a clamp before
// it: the product with half an output unit fits, and beyond the 16-bit clamp the values
// saturate anyway.
bool CpuStageIsExact(int64_t bound, int64_t scale, int32_t right) {
  const int64_t half = right > 0 ? int64_t{1} << (right - 1) : 0;
  if (scale < 0 || right < 0 || right > 31 || bound * scale + half > std::numeric_limits<int32_t>::max()) return false;
  if (bound <= 32767) return true;
  return ((32767 * scale + half) >> right) >= 127 && ((-32768 * scale + half) >> right) <= -128;
}

bool RoundsInTheBiasWord(const ConvInst& conv, const kernel::SQuantiParam& p, size_t n) {
  const std::optional<RoundingScaleStage> stage =
      FindRoundingScaleStage(EntryOrFirst(p.output_scale, n), EntryOrFirst(p.output_right_shift, n), -128, 127);
  if (!stage.has_value()) return false;
  const int64_t addend = int64_t{stage->bias} << EntryOrFirst(p.accu_right_shift, n);
  return Int16BiasWithAddend(conv.inputs.at(2)->GetData<int32_t>().at(n), EntryOrFirst(p.bias_left_shift, n), addend)
      .has_value();
}

// Whether the truncating post-process of velna2's multiplication units rounds channel n of `p`
// through its bias alone, at the record's own scale and shift.
bool MulRoundsInTheBias(const kernel::SQuantiParam& p, size_t n) {
  const int32_t scale = EntryOrFirst(p.output_scale, n);
  const int32_t right = EntryOrFirst(p.output_right_shift, n);
  const std::optional<RoundingScaleStage> stage = FindRoundingScaleStage(scale, right, -128, 127);
  return stage.has_value() && stage->scale == scale && stage->right == right &&
         (right == 0 || int64_t{stage->bias} * scale == int64_t{1} << (right - 1));
}

// Whether the bias words of the fully connected form of a large global average round channel n
// of `p` exactly: half of the accumulator shift's unit, and half an output unit as a whole number
// of units of the 16-bit intermediate, which needs a scale that divides 2^(t-1).
bool FullyConnectedRoundsInTheBias(const kernel::SQuantiParam& p, size_t n) {
  const int64_t scale = EntryOrFirst(p.output_scale, n);
  const int32_t a = EntryOrFirst(p.accu_right_shift, n);
  const int32_t t = EntryOrFirst(p.output_right_shift, n);
  if (scale < 1 || a < 0 || a > 31 || t < 0 || t > 31) return false;
  const int64_t half = t == 0 ? 0 : int64_t{1} << (t - 1);
  if (half % scale != 0) return false;
  const int64_t addend = (a == 0 ? 0 : int64_t{1} << (a - 1)) + ((half / scale) << a);
  return Int16BiasWithAddend(0, 0, addend).has_value();
}

// One CPU stage of a split: `in` times each channel's scale, shifted right by its shift, into
// `out`, rounding its halves up when `rounding`; a rescale lowered to the CPU multiply-add.
std::shared_ptr<Inst> CpuScaleStage(const std::string& name, const std::shared_ptr<Tensor>& in,
                                    const std::shared_ptr<Tensor>& out, std::vector<int32_t> scales,
                                    std::vector<int8_t> rights, bool rounding, const std::shared_ptr<Inst>& original) {
  RescaleInst rescale(name, {in}, {out});
  rescale.rescale_flag_ = rounding;
  kernel::SQuantiParam stage;
  stage.output_scale = std::move(scales);
  stage.output_right_shift = std::move(rights);
  rescale.SetSQuantiParam(stage);
  return LowerRescaleToMulAdd(rescale, original);
}

// The accumulator shift, output scale and output right shift of each of `k` channels of `p` (a
// list of one entry standing for every channel), for a split into CPU stages; nothing when an
// accumulator shift is negative.
struct ChannelStages {
  std::vector<int8_t> accu;
  std::vector<int32_t> scales;
  std::vector<int8_t> rights;
};

std::optional<ChannelStages> SplitStagesOf(const kernel::SQuantiParam& p, uint32_t k) {
  ChannelStages stages{std::vector<int8_t>(k), std::vector<int32_t>(k), std::vector<int8_t>(k)};
  for (size_t n = 0; n < k; ++n) {
    stages.accu[n] = static_cast<int8_t>(EntryOrFirst(p.accu_right_shift, n));
    stages.scales[n] = EntryOrFirst(p.output_scale, n);
    stages.rights[n] = static_cast<int8_t>(EntryOrFirst(p.output_right_shift, n));
    if (stages.accu[n] < 0) return std::nullopt;
  }
  return stages;
}

// A rounding scale-quantised multiplication of int8 features as two CPU multiply-adds: the product
// shifted right by the accumulator shift and saturated to int16, then that scaled and rounded.
// Nothing when the first operand does not have the output's extent, which the CPU operator needs.
std::vector<std::shared_ptr<Inst>> MulOnTheCpu(const std::shared_ptr<Inst>& inst, ElementwiseInst& mul, bool rounding) {
  std::shared_ptr<Tensor> a = mul.inputs.at(0);
  std::shared_ptr<Tensor> b = mul.inputs.at(1);
  const std::shared_ptr<Tensor> output = mul.outputs.at(0);
  const T4<uint32_t> out = output->GetRealDim();
  // The CPU operator repeats an extent of 1 of either operand, but that of the first one along C.
  const auto repeats_into_output = [&out](const Tensor& t) {
    const T4<uint32_t> d = t.GetRealDim();
    return (d.n == 1 || d.n == out.n) && (d.h == 1 || d.h == out.h) && (d.w == 1 || d.w == out.w) &&
           (d.c == 1 || d.c == out.c);
  };
  if (!repeats_into_output(*a) || !repeats_into_output(*b)) return {};
  if (a->GetRealDim() != out && (b->GetRealDim() == out || a->GetRealDim().c != out.c)) std::swap(a, b);
  if (a->GetRealDim().c != out.c) return {};
  const kernel::SQuantiParam& p = *mul.sq_param;
  const uint32_t k = output->GetRealDim().c;
  std::optional<ChannelStages> stages = SplitStagesOf(p, k);
  if (!stages.has_value()) return {};
  auto& [accu, scales, rights] = *stages;
  const std::shared_ptr<Inst> original = mul.original_inst != nullptr ? mul.original_inst : inst;
  std::shared_ptr<Tensor> product = DetachedClone(output, mul.name + "_product_int16");
  if (!product->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  product->attributes->element_type = ELEMENT_TYPE_INT16;
  auto multiply = MakeElementwiseInst(mul.name + "_product", ElementwiseInst::MUL_ADD_WITH_SHIFTS,
                                      {a, b, MakeShiftLiteral(mul.name + "_zero", {0}),
                                       MakeShiftLiteral("product_right_shift_of_" + mul.name, std::move(accu)),
                                       MakeShiftLiteral("0_shift_of_" + mul.name, std::vector<int8_t>(k, 0)),
                                       MakeShiftLiteral("0_output_shift_of_" + mul.name, std::vector<int8_t>(k, 0))},
                                      product);
  multiply->param = 0;
  multiply->SetOriginalInst(original.get());
  return {multiply, CpuScaleStage(mul.name + "_rounded", product, output, std::move(scales), std::move(rights),
                                  rounding, original)};
}

// The largest side of a map that one depthwise convolution sums whole.
constexpr uint32_t kLargestSumWindow = 7;

// A depthwise convolution of weight `weight_value` over `feature` into `output` (int8 or int32)
// with `sumin` (may be null, at the output's shift) added: each window of `kernel` taken every
// `stride` summed exactly, plus `bias`, a value per channel.
std::shared_ptr<ConvInst> WindowSum(const std::string& name, const std::shared_ptr<Tensor>& feature,
                                    const std::shared_ptr<Tensor>& sumin, const std::shared_ptr<Tensor>& output,
                                    HwPair<uint32_t> kernel, HwPair<uint32_t> stride, int8_t weight_value,
                                    std::vector<int32_t> bias_values, const std::shared_ptr<Inst>& original) {
  const uint32_t ch = feature->GetRealDim().c;
  const int8_t shift = feature->GetShifts().at(0);
  auto weight = Tensor::Create(name + "_weight", kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDimVectorMapper({0, 1, 2, 3});
  weight->SetRealDimVector({ch, kernel[0], kernel[1], 1});
  weight->SetData(std::vector<int8_t>(size_t{ch} * kernel[0] * kernel[1], weight_value));
  weight->SetShift(0);
  auto bias = Tensor::Create(name + "_bias", kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({ch});
  bias->SetData(std::move(bias_values));
  bias->SetShift(shift);
  auto conv =
      std::make_shared<ConvInst>(name, feature, weight, bias, sumin, output, kernel, HwPair<int32_t>{0, 0}, stride, ch);
  kernel::SQuantiParam record;
  record.bias_left_shift.assign(ch, 0);
  record.output_right_shift.assign(ch, 0);
  if (output->GetElementType() != ELEMENT_TYPE_INT32) {
    record.accu_right_shift.assign(ch, 0);
    record.output_scale.assign(ch, 1);
  }
  if (sumin != nullptr) {
    record.sumin_scale.assign(ch, 1);
    record.sumin_left_shift.assign(ch, 0);
  }
  conv->SetSQuantiParam(record);
  conv->enable_rounding = false;
  conv->SetOriginalInst(original.get());
  return conv;
}

// The sum over the whole map of each channel n of the int8 feature `x`, shifted right by
// `accu`[n] rounding half up and saturated to int16, into `accumulated`, for a map wider or taller
// than one depthwise convolution sums whole. The sum is kept as two int8 maps, L of units and H
// of negated 256s (sum = L - 256 H), halved until both fit one convolution: the int32 sums of
// the 2 x 2 windows of L (padded with zeros to even sides) are cut on the CPU into the negated
// high byte h = (127 - s) >> 8 (-2 to 2) and the signed low byte s + 256 h, the next L; the next
// H is the 2 x 2 window sums of H with h added as the sumin, exact while they fit int8. Two
// depthwise convolutions sum H (weight -1) and L (its bias adding half of the accumulator shift's
// unit) into int32, and the CPU adds the first, shifted left by 8, to the second and shifts the
// total right. Nothing when H would outgrow int8 (a map wider or taller than 56).
std::vector<std::shared_ptr<Inst>> LargeMapAccumulated(const std::string& name, const std::shared_ptr<Tensor>& x,
                                                       const std::shared_ptr<Tensor>& accumulated,
                                                       const std::vector<int8_t>& accu,
                                                       const std::shared_ptr<Inst>& original) {
  const uint32_t c = x->GetRealDim().c;
  const int8_t shift = x->GetShifts().at(0);
  // Each tensor at the shift that makes its values the sums they stand for: H counts 256.
  auto feature = [&](const std::string& tensor_name, T4<uint32_t> dims, uint32_t type, int32_t at) {
    std::shared_ptr<Tensor> t = DetachedClone(x, tensor_name);
    if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    t->attributes->element_type = type;
    t->SetRealDim(dims);
    t->SetShift(static_cast<int8_t>(at));
    return t;
  };
  std::vector<std::shared_ptr<Inst>> made;
  // A map with zero rows and columns after it up to even sides.
  auto even = [&](const std::shared_ptr<Tensor>& map) {
    const T4<uint32_t> d = map->GetRealDim();
    if (d.h % 2 == 0 && d.w % 2 == 0) return map;
    std::shared_ptr<Tensor> padded =
        feature(map->name + "_even", {d.n, d.h + d.h % 2, d.w + d.w % 2, c}, ELEMENT_TYPE_INT8, map->GetShifts().at(0));
    auto pad = MakePadInst(map->name + "_pad", map, padded);
    pad->pad_before_ = {0, 0, 0, 0};
    pad->pad_after_ = {0, d.h % 2, d.w % 2, 0};
    pad->pad_mode_ = 0;
    pad->pad_value_ = 0;
    pad->SetOriginalInst(original.get());
    made.push_back(pad);
    return padded;
  };
  // y = ((C << l) + A x B) >> r on the CPU, l and r the same for every channel.
  auto mul_add = [&](const std::string& stage, const std::shared_ptr<Tensor>& a, int8_t b,
                     const std::shared_ptr<Tensor>& addend, std::vector<int8_t> left, std::vector<int8_t> right,
                     const std::shared_ptr<Tensor>& out) {
    auto e = MakeElementwiseInst(stage, ElementwiseInst::MUL_ADD_WITH_SHIFTS,
                                 {a, MakeShiftLiteral(stage + "_scale", {b}), addend,
                                  MakeShiftLiteral("0_shift_of_" + stage, std::vector<int8_t>(c, 0)),
                                  MakeShiftLiteral("addend_shift_of_" + stage, std::move(left)),
                                  MakeShiftLiteral("output_shift_of_" + stage, std::move(right))},
                                 out);
    e->param = 0;
    e->SetOriginalInst(original.get());
    made.push_back(e);
  };
  std::shared_ptr<Tensor> low = x;
  std::shared_ptr<Tensor> high;
  int32_t high_bound = 0;
  for (uint32_t level = 0;; ++level) {
    const T4<uint32_t> d = low->GetRealDim();
    if (d.h <= kLargestSumWindow && d.w <= kLargestSumWindow) break;
    // Each level's h is at most 2 in magnitude; the window sums of H add four of the last bound.
    high_bound = 4 * high_bound + 2;
    if (high_bound > 127) return {};
    const std::string stem = name + "_level" + std::to_string(level);
    const T4<uint32_t> half{d.n, (d.h + 1) / 2, (d.w + 1) / 2, c};
    std::shared_ptr<Tensor> sums = feature(stem + "_window_sums", half, ELEMENT_TYPE_INT32, shift);
    std::shared_ptr<Tensor> h = feature(stem + "_high_byte", half, ELEMENT_TYPE_INT8, shift - 8);
    std::shared_ptr<Tensor> l = feature(stem + "_low", half, ELEMENT_TYPE_INT8, shift);
    made.push_back(WindowSum(stem + "_windows", even(low), nullptr, sums, {2, 2}, {2, 2}, 1, std::vector<int32_t>(c, 0),
                             original));
    mul_add(stem + "_high_byte", sums, -1, MakeShiftLiteral(stem + "_high_addend", {127}), std::vector<int8_t>(c, 0),
            std::vector<int8_t>(c, 8), h);
    mul_add(stem + "_low", sums, 1, h, std::vector<int8_t>(c, -8), std::vector<int8_t>(c, 0), l);
    if (high != nullptr) {
      std::shared_ptr<Tensor> next = feature(stem + "_high", half, ELEMENT_TYPE_INT8, shift - 8);
      made.push_back(
          WindowSum(stem + "_high", even(high), h, next, {2, 2}, {2, 2}, 1, std::vector<int32_t>(c, 0), original));
      h = next;
    }
    low = l;
    high = h;
  }
  if (high == nullptr) QXDK_INTERNAL_ERROR("the map of ", name, " fits one convolution");
  const T4<uint32_t> d = low->GetRealDim();
  const T4<uint32_t> one{d.n, 1, 1, c};
  std::shared_ptr<Tensor> high_sum = feature(name + "_high_sum", one, ELEMENT_TYPE_INT32, shift - 8);
  std::shared_ptr<Tensor> low_sum = feature(name + "_low_sum", one, ELEMENT_TYPE_INT32, shift);
  made.push_back(WindowSum(name + "_high_sum", high, nullptr, high_sum, {d.h, d.w}, {1, 1}, -1,
                           std::vector<int32_t>(c, 0), original));
  // The sums of a map of at most 56 x 56 lie within 2^19 of 0: beyond a shift of 20 the half of 2^20
  // already rounds every one of them to 0, and the bias words hold it.
  std::vector<int32_t> halves(c, 0);
  for (uint32_t n = 0; n < c; ++n) {
    if (accu.at(n) > 0) halves[n] = int32_t{1} << (std::min<int32_t>(accu[n], 20) - 1);
  }
  made.push_back(
      WindowSum(name + "_low_sum", low, nullptr, low_sum, {d.h, d.w}, {1, 1}, 1, std::move(halves), original));
  mul_add(name + "_averaged", low_sum, 1, high_sum, std::vector<int8_t>(c, -8), accu, accumulated);
  return made;
}

// A rounding scale-quantised average of int8 features whose words cannot round both of its
// shifts: the pooling keeps the int32 sum, and two CPU stages round it to the accumulator's int16
// and then scale and round that. A window average rounds in its words when the truncating stages
// and its bias can; a global one only when its accumulator shift is 0 and its bias rounds its
// own scale and shift. A global map wider or taller than 7 has no pooling that keeps its sum
// (its fully connected form writes one SRAM block of int8 values per part): depthwise window
// sums make it instead. Nothing when the average needs no such split.
std::vector<std::shared_ptr<Inst>> AverageOnTheCpu(const std::shared_ptr<Inst>& inst, PoolingInst& pool) {
  constexpr int32_t kWindowAverage = 1;
  constexpr int32_t kGlobalAverage = 2;
  const std::shared_ptr<Tensor> output = pool.outputs.at(0);
  const bool window = pool.pooling_mode_ == kWindowAverage;
  if ((!window && pool.pooling_mode_ != kGlobalAverage) || !pool.pooling_flag_a_ || pool.sq_param == nullptr ||
      pool.inputs.size() != 1 || pool.inputs[0]->GetElementType() != ELEMENT_TYPE_INT8 ||
      output->GetElementType() != ELEMENT_TYPE_INT8) {
    return {};
  }
  const T4<uint32_t> in = pool.inputs[0]->GetRealDim();
  const bool large = !window && (in.h > kLargestSumWindow || in.w > kLargestSumWindow);
  const kernel::SQuantiParam& p = *pool.sq_param;
  if (p.output_scale.empty() || p.output_right_shift.empty() || p.accu_right_shift.empty()) return {};
  const uint32_t k = output->GetRealDim().c;
  // The CPU stages scale and shift by fields as wide as the post-process word's: a larger scale or
  // shift would wrap there and give other values than the model's.
  for (uint32_t n = 0; n < k; ++n) {
    const int64_t scale = EntryOrFirst(p.output_scale, n);
    if (scale > 32767) {
      RefuseByRuleAsError(SupportRuleId::kPoolingOutputScaleRange, "layer \"", pool.GetLayerName(), "\": output scale ",
                          scale, " of channel ", n, " is invalid: the post-process scales by 1 .. 32767");
    }
    for (const auto& [name, shift] : {std::pair{"accu_right_shift", EntryOrFirst(p.accu_right_shift, n)},
                                      std::pair{"output_right_shift", EntryOrFirst(p.output_right_shift, n)}}) {
      if (shift > 31) {
        RefuseByRuleAsError(SupportRuleId::kPoolingOutputShiftRange, "layer \"", pool.GetLayerName(), "\": ", name, " ",
                            static_cast<int32_t>(shift), " of channel ", n,
                            " is invalid: the post-process shifts right by 0 .. 31");
      }
    }
  }
  bool in_bias = true;
  for (size_t n = 0; n < k && in_bias; ++n) {
    if (window) {
      in_bias = FindRoundingAverageWord(EntryOrFirst(p.output_scale, n), EntryOrFirst(p.accu_right_shift, n),
                                        EntryOrFirst(p.output_right_shift, n))
                    .has_value();
    } else if (large) {
      in_bias = FullyConnectedRoundsInTheBias(p, n);
    } else {
      in_bias = EntryOrFirst(p.accu_right_shift, n) == 0 && MulRoundsInTheBias(p, n);
    }
  }
  if (in_bias) return {};
  std::optional<ChannelStages> stages = SplitStagesOf(p, k);
  if (!stages.has_value()) return {};
  auto& [accu, scales, rights] = *stages;
  const std::shared_ptr<Inst> original = pool.original_inst != nullptr ? pool.original_inst : inst;
  std::shared_ptr<Tensor> accumulated = DetachedClone(output, pool.name + "_accumulated_int16");
  if (!accumulated->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  accumulated->attributes->element_type = ELEMENT_TYPE_INT16;
  if (large) {
    std::vector<std::shared_ptr<Inst>> made =
        LargeMapAccumulated(pool.name, pool.inputs[0], accumulated, accu, original);
    if (made.empty()) {
      RefuseByRule(SupportRuleId::kVelna2RoundingScaledGlobalAverage, "layer \"", pool.name,
                   "\": a rounding scale-quantised global average over a ", in.h, " x ", in.w,
                   " map, wider or taller than ", kLargestSumWindow * 8,
                   ", is not exact on velna2: its bias words cannot round both of its shifts");
    }
    made.push_back(CpuScaleStage(pool.name + "_rounded", accumulated, output, std::move(scales), std::move(rights),
                                 true, original));
    return made;
  }
  std::shared_ptr<Tensor> sum = DetachedClone(output, pool.name + "_sum");
  if (!sum->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  sum->attributes->element_type = ELEMENT_TYPE_INT32;
  // A window average with an int32 output runs as a convolution quantised by its tensors' shifts:
  // the sum at the input's shift is the sum itself.
  if (window) sum->SetShift(pool.inputs[0]->GetShifts().at(0));
  pool.ReplaceOutput(output.get(), sum);
  kernel::SQuantiParam whole;
  whole.output_right_shift.assign(k, 0);
  whole.bias_left_shift.assign(k, 0);
  pool.SetSQuantiParam(whole);
  pool.pooling_flag_a_ = false;
  return {
      inst,
      CpuScaleStage(pool.name + "_averaged", sum, accumulated, std::vector<int32_t>(k, 1), std::move(accu), true,
                    original),
      CpuScaleStage(pool.name + "_rounded", accumulated, output, std::move(scales), std::move(rights), true, original)};
}

// The largest magnitude of an operand of the CPU multiply-add: that of a literal's values, or of
// its element type.
int64_t OperandMagnitude(const Tensor& t) {
  int64_t largest = t.GetElementType() == ELEMENT_TYPE_INT16 ? 32768 : 128;
  if (t.IsLiteral() && t.GetElementType() == ELEMENT_TYPE_INT8) {
    largest = 0;
    for (int8_t v : t.GetData<int8_t>()) largest = std::max<int64_t>(largest, std::abs(int32_t{v}));
  }
  return largest;
}

// A rounding multiply-add a x b + c as two CPU multiply-adds: the exact sum at the finer of the
// product's and c's shifts into int16, the other term shifted left onto it, then that shifted to
// the output's shift and rounded once, as the layer rounds; the one multiply-add would floor the
// coarser term's shift and then the sum's. The int16 sum is exact, or saturates only where the
// output does anyway. Nothing when the result needs no rounding shift or the terms do not fit.
std::vector<std::shared_ptr<Inst>> RoundedMultiplyAddOnTheCpu(const std::shared_ptr<Inst>& inst, ElementwiseInst& e,
                                                              const std::shared_ptr<Tensor>& a,
                                                              const std::shared_ptr<Tensor>& b,
                                                              const std::shared_ptr<Tensor>& c) {
  const std::shared_ptr<Tensor> output = e.outputs.at(0);
  const uint32_t k = output->GetRealDim().c;
  const bool int8_output = output->GetElementType() == ELEMENT_TYPE_INT8;
  if (a->GetRealDim().c != k || (!int8_output && output->GetElementType() != ELEMENT_TYPE_INT16)) return {};
  for (const auto& t : {a, b, c}) {
    if ((t->GetElementType() != ELEMENT_TYPE_INT8 && t->GetElementType() != ELEMENT_TYPE_INT16) ||
        t->GetShifts().empty()) {
      return {};
    }
  }
  const int64_t product_magnitude = OperandMagnitude(*a) * OperandMagnitude(*b);
  std::vector<int8_t> fine(k);
  std::vector<int8_t> product_left(k);
  std::vector<int8_t> c_left(k);
  std::vector<int8_t> rights(k);
  bool rounds = false;
  for (size_t n = 0; n < k; ++n) {
    const int32_t sp = EntryOrFirst(a->GetShifts(), n) + EntryOrFirst(b->GetShifts(), n);
    const int32_t sc = EntryOrFirst(c->GetShifts(), n);
    const int32_t f = std::max(sp, sc);
    const int32_t right = f - EntryOrFirst(output->GetShifts(), n);
    if (f - sp > 30 || f - sc > 30 || f > 127 || right < -127) return {};
    // The CPU operator sums in 32 bits.
    const int64_t bound = (product_magnitude << (f - sp)) + (OperandMagnitude(*c) << (f - sc));
    if (bound > std::numeric_limits<int32_t>::max()) return {};
    // Beyond int16 the sum saturates; that is harmless only where the int8 output saturates too.
    if (bound > 32767 && !(int8_output && right <= 8)) return {};
    fine[n] = static_cast<int8_t>(f);
    product_left[n] = static_cast<int8_t>(sp - f);
    c_left[n] = static_cast<int8_t>(sc - f);
    rights[n] = static_cast<int8_t>(right);
    rounds = rounds || right > 0;
  }
  if (!rounds) return {};
  const std::shared_ptr<Inst> original = e.original_inst != nullptr ? e.original_inst : inst;
  std::shared_ptr<Tensor> exact = DetachedClone(output, e.name + "_exact_int16");
  if (!exact->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  exact->attributes->element_type = ELEMENT_TYPE_INT16;
  exact->attributes->per_channel_quanti =
      std::adjacent_find(fine.begin(), fine.end(), std::not_equal_to<>()) != fine.end();
  if (exact->attributes->per_channel_quanti) {
    exact->SetShifts(std::move(fine));
  } else {
    exact->SetShift(fine.at(0));
  }
  auto sum = MakeElementwiseInst(e.name + "_exact", ElementwiseInst::MUL_ADD_WITH_SHIFTS,
                                 {a, b, c, MakeShiftLiteral("product_left_shift_of_" + e.name, std::move(product_left)),
                                  MakeShiftLiteral("add_left_shift_of_" + e.name, std::move(c_left)),
                                  MakeShiftLiteral("0_output_shift_of_" + e.name, std::vector<int8_t>(k, 0))},
                                 exact);
  sum->param = 0;
  sum->SetOriginalInst(original.get());
  return {sum, CpuScaleStage(e.name + "_rounded", exact, output, std::vector<int32_t>(k, 1), std::move(rights), true,
                             original)};
}

// A rounding addition or subtraction as a rounding multiply-add of the CPU: the first operand (the
// second of a subtraction, times -1) is multiplied, the other one added.
std::vector<std::shared_ptr<Inst>> RoundedSumOnTheCpu(const std::shared_ptr<Inst>& inst, ElementwiseInst& e) {
  const bool subtract = e.mode == ElementwiseInst::SUB;
  if (e.param != 1 || (!subtract && e.mode != ElementwiseInst::ADD) || e.sq_param != nullptr || e.inputs.size() != 2) {
    return {};
  }
  const uint32_t k = e.outputs.at(0)->GetRealDim().c;
  std::shared_ptr<Tensor> a = subtract ? e.inputs[1] : e.inputs[0];
  std::shared_ptr<Tensor> c = subtract ? e.inputs[0] : e.inputs[1];
  if (a->GetRealDim().c != k && !subtract) std::swap(a, c);
  auto sign = MakeOneValueConstant<ELEMENT_TYPE_INT8, int8_t>(e.name + (subtract ? "_const_neg1" : "_const1"),
                                                              static_cast<int8_t>(subtract ? -1 : 1), 0);
  return RoundedMultiplyAddOnTheCpu(inst, e, a, sign, c);
}

// Whether the stride legalisation rewrites `conv` into a denser convolution: a stride above 2
// of a convolution of more than one window, or a stride of a depthwise kernel too large to keep
// one.
bool TakesADenserStride(const MarchConfig& march, const ConvInst& conv) {
  if (conv.kernel == HwPair<uint32_t>{1, 1} || conv.stride == HwPair<uint32_t>{1, 1}) return false;
  if ((conv.stride[0] > 2 || conv.stride[1] > 2) && !conv.TakesOneWindow()) return true;
  const auto limit = static_cast<uint32_t>(march.max_split_kernel_size);
  return conv.conv_type == ConvKind::DEPTHWISE && (conv.kernel[0] > limit || conv.kernel[1] > limit);
}

// Whether an instruction other than `writer` reads `t`.
bool ReadByAnother(const std::vector<std::shared_ptr<Inst>>& insts, const Inst& writer, const Tensor& t) {
  return std::any_of(insts.begin(), insts.end(), [&](const std::shared_ptr<Inst>& other) {
    return other.get() != &writer && std::any_of(other->inputs.begin(), other->inputs.end(),
                                                 [&](const std::shared_ptr<Tensor>& in) { return in.get() == &t; });
  });
}

}  // namespace

void SplitRoundingScaleStages(PassManager& pm) {
  if (pm.march_config_->march != kMarchQ7A) return;
  std::vector<std::shared_ptr<Inst>> result;
  result.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (ElementwiseInst* e = AsElementwise(inst);
        e != nullptr && e->mode == ElementwiseInst::S_MUL && e->sq_param != nullptr && e->inputs.size() == 2) {
      const kernel::SQuantiParam& p = *e->sq_param;
      const bool int8 = e->inputs[0]->GetElementType() == ELEMENT_TYPE_INT8 &&
                        e->inputs[1]->GetElementType() == ELEMENT_TYPE_INT8 &&
                        e->outputs.at(0)->GetElementType() == ELEMENT_TYPE_INT8;
      const T4<uint32_t> out = e->outputs.at(0)->GetRealDim();
      const uint32_t k = out.c;
      // The units multiply a map by one of its own shape or by an operand they repeat into it;
      // two operands that both repeat into the output are multiplied on the CPU.
      // The product of two maps of one shape runs as one flattened convolution with one scale and
      // shift for every channel; with several, it too is multiplied on the CPU.
      const bool both_repeat = e->inputs[0]->GetRealDim() != out && e->inputs[1]->GetRealDim() != out;
      const bool channel_scales =
          e->inputs[0]->GetRealDim() == e->inputs[1]->GetRealDim() && !HasOneScaleForAllChannels(p);
      bool leave = !int8 || p.output_scale.empty() || p.output_right_shift.empty() || p.accu_right_shift.empty();
      if (!leave && !both_repeat && !channel_scales) {
        // A truncating product, or one whose every channel rounds through its bias, stays on the units.
        leave = true;
        for (size_t n = 0; n < k && leave && e->param == 1; ++n) leave = MulRoundsInTheBias(p, n);
      }
      if (!leave) {
        std::vector<std::shared_ptr<Inst>> made = MulOnTheCpu(inst, *e, e->param == 1);
        if (!made.empty()) {
          result.insert(result.end(), made.begin(), made.end());
          ++pm.num_changes_;
          continue;
        }
      }
    }
    if (inst->GetType() == POOLING) {
      std::vector<std::shared_ptr<Inst>> made = AverageOnTheCpu(inst, static_cast<PoolingInst&>(*inst));
      if (!made.empty()) {
        result.insert(result.end(), made.begin(), made.end());
        ++pm.num_changes_;
        continue;
      }
    }
    result.push_back(inst);
    if (inst->GetType() != CONV) continue;
    auto& conv = static_cast<ConvInst&>(*inst);
    const std::shared_ptr<Tensor> output = conv.outputs.at(0);
    const Tensor& bias = *conv.inputs.at(2);
    if (!conv.enable_rounding || conv.sq_param == nullptr || output->GetElementType() != ELEMENT_TYPE_INT8 ||
        bias.GetElementType() != ELEMENT_TYPE_INT32 || bias.IsEncoded()) {
      continue;
    }
    // A dilated convolution is split first into convolutions of int8 outputs that its phases'
    // join takes, and a stride the units lack is rewritten first into a denser convolution whose
    // int8 output is fetched at the stride; each of them is split into its stages on a later sweep.
    if (conv.dilation != HwPair<uint32_t>{1, 1} && conv.kernel != HwPair<uint32_t>{1, 1}) continue;
    if (TakesADenserStride(*pm.march_config_, conv)) continue;
    const kernel::SQuantiParam& p = *conv.sq_param;
    const uint32_t k = output->GetRealDim().c;
    if (bias.GetData<int32_t>().size() < k) continue;
    if (p.output_scale.empty() || p.output_right_shift.empty() || p.accu_right_shift.empty()) continue;
    bool in_bias_words = true;
    for (size_t n = 0; n < k && in_bias_words; ++n) in_bias_words = RoundsInTheBiasWord(conv, p, n);
    if (in_bias_words) continue;

    std::vector<int32_t> scales(k);
    std::vector<int8_t> rights(k);
    kernel::SQuantiParam first = p;
    first.output_right_shift.assign(k, 0);
    bool clamp = false;
    for (size_t n = 0; n < k; ++n) {
      scales[n] = EntryOrFirst(p.output_scale, n);
      rights[n] = EntryOrFirst(p.output_right_shift, n);
      first.output_right_shift[n] = EntryOrFirst(p.accu_right_shift, n);
      const std::optional<int64_t> bound = AccumulatorBound(conv, p, n, k);
      clamp = clamp || !bound.has_value() || !CpuStageIsExact(*bound, scales[n], rights[n]);
    }
    // The convolution keeps the accumulator after its right shift, whole; the CPU scales it and
    // rounds.
    std::shared_ptr<Tensor> accumulator = DetachedClone(output, conv.name + "_accumulated");
    if (!accumulator->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    accumulator->attributes->element_type = ELEMENT_TYPE_INT32;
    first.accu_right_shift.clear();
    first.output_scale.clear();
    conv.ReplaceOutput(output.get(), accumulator);
    conv.SetSQuantiParam(first);
    conv.enable_rounding = false;
    const std::shared_ptr<Inst> original = conv.original_inst != nullptr ? conv.original_inst : inst;

    // An accumulator that may leave 16 bits where the values do not saturate yet goes through a
    // first CPU stage that saturates it to int16, as the layer's 16-bit intermediate does.
    std::shared_ptr<Tensor> scaled_input = accumulator;
    if (clamp) {
      scaled_input = DetachedClone(output, conv.name + "_accumulated_int16");
      if (!scaled_input->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      scaled_input->attributes->element_type = ELEMENT_TYPE_INT16;
      result.push_back(CpuScaleStage(conv.name + "_saturated", accumulator, scaled_input, std::vector<int32_t>(k, 1),
                                     std::vector<int8_t>(k, 0), false, original));
    }
    // A model output that other layers read too is written by the CPU as a tensor of its own,
    // which those layers read in the layout their reads give it, and copied into the output, which
    // keeps the layout a model output has.
    std::shared_ptr<Tensor> rounded = output;
    if (output->IsModelOutput() && ReadByAnother(pm.insts_, conv, *output)) {
      rounded = DetachedClone(output, conv.name + "_rounded");
      for (const auto& other : pm.insts_) other->ReplaceInput(output.get(), rounded);
    }
    result.push_back(CpuScaleStage(conv.name + "_rounded", scaled_input, rounded, std::move(scales), std::move(rights),
                                   true, original));
    if (rounded != output) {
      std::shared_ptr<Inst> copy = MakeMoveTensorInst("COPY_as_" + conv.name, rounded, output);
      copy->SetOriginalInst(original.get());
      result.push_back(std::move(copy));
    }
    ++pm.num_changes_;
  }
  pm.insts_ = std::move(result);
}

}  // namespace qxdk::pass
