// PassTransformLayerNorm: a layer normalisation becomes mean, subtraction of the mean, square,
// variance, addition, square-root table and the final multiplication.
#include "pass/views/transform_layer_norm.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/lut_insts.h"
#include "inst/tensor_attributes.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/graph/table_parameters.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Lowers each layer normalisation on second-generation marches into a chain of seven instructions
// that ends in the layer's own output tensor. The pass walks the instruction list and copies
// everything else through. For a layer normalisation it first checks that scale and offset are the
// identity, then builds the intermediate tensors as clones of the output and appends the steps in
// data order. The difference from the mean is used twice: squared on the way to the variance, and
// again as a factor of the final product.
constexpr int32_t kChannelAxis = 3;

/// A one-value or per-channel int8 literal made from `out`, every value `value`.
std::shared_ptr<Tensor> MakeLiteral(Tensor& out, const std::string& prefix, const T4<uint32_t>& dims, int8_t value) {
  // The clone comes back as int16, so the element type has to be set to int8 before the int8 data
  // is attached.
  std::shared_ptr<Tensor> t = MakeLayerNormTensor(out, prefix, dims);
  t->attributes->element_type = ELEMENT_TYPE_INT8;
  t->SetTensorType(kTensorLiteral);
  // One value per element: dims {1, 1, 1, 64} give 64 copies of `value`, and {1, 1, 1, 1} give
  // one.
  t->SetData<int8_t>(std::vector<int8_t>(dims.reduceMultiply(), value));
  return t;
}

// The chain normalises and requantises; no step of it scales or offsets by channel, so only the
// identity form of gamma_ and beta_ (all 1 and all 0, their shifts 0, or the lists empty) is built
// rather than a model whose values silently lack them.
void RequireIdentityScaleAndOffset(LayerNormInst& norm) {
  // An empty list passes, because all_of over no elements is true; that is how a layer without
  // these lists counts as the identity.
  const auto all = [](const auto& list, int v) {
    return std::all_of(list.begin(), list.end(), [v](auto x) { return x == v; });
  };
  if (all(norm.gamma_values_, 1) && all(norm.beta_values_, 0) && all(norm.gamma_shifts_, 0) &&
      all(norm.beta_shifts_, 0)) {
    return;
  }
  RefuseByRule(SupportRuleId::kLayerNormScaleAndOffset, "layer \"", OriginOf(norm)->name,
               "\": a gamma_ other than 1 or a beta_, gamma_shift_ or beta_shift_ other than 0, which the "
               "normalisation's steps do not apply");
}

// Appends the steps for one layer to `out`. With x the input, F2 = mean(x), F3 = x - F2, F4 = F3
// squared, F5 = mean(F4), F7 = F5 + 1, f8 = table(F7), and the result is F3 times f8. The checks
// come first, so a refused layer adds no step.
void LowerLayerNorm(LayerNormInst& norm, std::vector<std::shared_ptr<Inst>>& out) {
  RequireIdentityScaleAndOffset(norm);
  const std::shared_ptr<Tensor> x = norm.inputs.at(0);
  const uint32_t type = x->GetElementType();
  if (type != ELEMENT_TYPE_INT8 && type != ELEMENT_TYPE_INT16) {
    QXDK_INTERNAL_ERROR("LayerNorm is only support int8 or int16");
  }
  // The int16 form differs from the int8 form only in F2's element type and in the shift literals
  // given to the subtraction and the square.
  const bool wide = type == ELEMENT_TYPE_INT16;
  if (wide) QXDK_WARN("precision loss!!!");
  const std::shared_ptr<Tensor> result = norm.outputs.at(0);
  Tensor& o = *result;
  // `out` already holds the instructions of earlier layers; this index marks where the steps of
  // this one begin, for the loop that links them to their original.
  const size_t first = out.size();

  const T4<uint32_t> dims = x->GetRealDim();
  const T4<uint32_t> one_channel{dims.n, dims.h, dims.w, 1};
  std::shared_ptr<Tensor> f2 = MakeLayerNormTensor(o, "F2_", one_channel);
  // The mean keeps the input's element type, int8 or int16, in place of the int16 that
  // MakeLayerNormTensor sets; F3 to f8 stay int16.
  f2->attributes->element_type = type;
  std::shared_ptr<Tensor> f3 = MakeLayerNormTensor(o, "F3_", dims);
  std::shared_ptr<Tensor> f4 = MakeLayerNormTensor(o, "F4_", dims);
  std::shared_ptr<Tensor> f5 = MakeLayerNormTensor(o, "F5_", f2->GetRealDim());
  std::shared_ptr<Tensor> f7 = MakeLayerNormTensor(o, "F7_", f2->GetRealDim());
  std::shared_ptr<Tensor> f8 = MakeLayerNormTensor(o, "f8_", f2->GetRealDim());
  const T4<uint32_t> scalar{1, 1, 1, 1};
  // The subtraction and the square work on all channels of x, so their shift literals hold one
  // value per channel.
  const T4<uint32_t> per_channel{1, 1, 1, dims.c};
  std::shared_ptr<Tensor> zero = MakeLiteral(o, "f_zero_", scalar, 0);
  std::shared_ptr<Tensor> one = MakeLiteral(o, "f_one_", scalar, 1);
  std::shared_ptr<Tensor> zero_shift = MakeLiteral(o, "f_zero_shift", per_channel, 0);
  std::shared_ptr<Tensor> one_shift = MakeLiteral(o, "f_one_shift", per_channel, 1);
  std::shared_ptr<Tensor> fifteen_shift = MakeLiteral(o, "f_fifteen_shift", per_channel, 15);

  out.push_back(MakeLayerNormMeanInst("MEAN_", x, f2));
  // The operands are followed by their shifts in the same order: zero_shift belongs to F2, and the
  // last literal, 1 for int16 input and 0 for int8, belongs to x.
  out.push_back(MakeLayerNormElementwiseInst("SUB_MEAN_", {f2, x, zero_shift, wide ? one_shift : zero_shift}, f3,
                                             ElementwiseInst::RSUB_WITH_SHIFTS));
  out.push_back(MakeLayerNormElementwiseInst("SQUARE_", {f3, wide ? fifteen_shift : zero_shift}, f4,
                                             ElementwiseInst::SQUARE_WITH_SHIFTS));
  out.push_back(MakeLayerNormMeanInst("VAR_", f4, f5));
  // F5 has one channel, so the one-value zero literal serves as the shift of both operands. When
  // F4 is all zero, F5 is 0 and F7 becomes 1, so the table is looked up at 1 and not at 0.
  out.push_back(MakeLayerNormElementwiseInst("ADD_VAR_", {f5, one, zero, zero}, f7, ElementwiseInst::ADD_WITH_SHIFTS));
  // The table's parameters come from the layer's second input, read for the element types of F7
  // and f8, both int16 here.
  out.push_back(
      std::make_shared<LutInst>("Sqrt_Lookup_Table_" + f8->name, f7, f8,
                                ReadTableParameters(*norm.inputs.at(1), OriginOf(norm)->name, "square-root table",
                                                    f7->GetElementType(), f8->GetElementType())));
  // F3 has all channels and f8 only one. Writing straight into the layer's output tensor means
  // that its readers need no relinking.
  std::shared_ptr<ElementwiseInst> scale =
      MakeLayerNormElementwiseInst("SMUL_", {f3, f8}, result, ElementwiseInst::S_MUL);
  // The steps before it round their own shifts half up, but the requantisation of the product is
  // the layer's output: it rounds as the layer asks (floor, half up or ceiling).
  scale->param = norm.layer_norm_param_;
  // The extra quantisation parameters are optional; without them the multiplication keeps what its
  // constructor set.
  if (norm.sq_param != nullptr) scale->SetSQuantiParam(*norm.sq_param);
  out.push_back(std::move(scale));
  for (size_t i = first; i < out.size(); ++i) out[i]->SetOriginalInst(OriginOf(norm));
}

}  // namespace

std::shared_ptr<Tensor> MakeLayerNormTensor(Tensor& source, const std::string& prefix, const T4<uint32_t>& dims) {
  std::shared_ptr<Tensor> t = source.Clone();
  t->DetachFromParent();
  t->name = prefix + source.name;
  // Decides whether per-channel lists can stay: for an output of 64 channels, F3 keeps them, while
  // F2 with its one channel needs a single value.
  const bool other_channels = source.GetRealDim().c != dims.c;
  const std::vector<int8_t> shifts = source.GetShifts();
  const std::vector<float> scales = source.GetScales();
  t->SetRealDim(dims);
  // A tensor of another channel count than the output's keeps the output's one shift and scale:
  // per-channel lists of the output's length would not fit it.
  if (other_channels) {
    const auto uniform = [](const auto& list) {
      // Looks for the first neighbouring pair that differs, so {7, 7, 7} is uniform and {7, 7, 6}
      // is not. Empty and one-entry lists count as uniform.
      return std::adjacent_find(list.begin(), list.end(), std::not_equal_to<>()) == list.end();
    };
    if (!uniform(shifts) || !uniform(scales)) {
      RefuseByRule(SupportRuleId::kLayerNormScaleForm, "layer normalisation output \"", source.name,
                   "\" has per-channel shifts or scales, which its one-channel steps cannot take");
    }
    // The list is uniform by now, so its first entry stands for all of them; an empty list has no
    // first entry and is left alone.
    if (!shifts.empty()) t->SetShift(shifts.front());
    if (!scales.empty()) t->SetScale(scales.front());
  }
  t->ResetFeatureType();
  // This is only the default: LowerLayerNorm changes it for F2 and MakeLiteral for the literals,
  // both after this call.
  t->attributes->element_type = ELEMENT_TYPE_INT16;
  return t;
}

std::shared_ptr<MeanInst> MakeLayerNormMeanInst(const std::string& prefix, std::shared_ptr<Tensor> in,
                                                std::shared_ptr<Tensor> out) {
  // Prefixes add up: for a layer output "y" the mean tensor is "F2_y" and its instruction
  // "MEAN_F2_y". The name is built before `out` is moved away.
  std::string name = prefix + out->name;
  return std::make_shared<MeanInst>(std::move(name), kChannelAxis, std::move(in), std::move(out));
}

std::shared_ptr<ElementwiseInst> MakeLayerNormElementwiseInst(const std::string& prefix,
                                                              std::vector<std::shared_ptr<Tensor>> ins,
                                                              std::shared_ptr<Tensor> out, int32_t mode) {
  std::string name = "Elementwise_" + prefix + out->name;
  auto inst = std::make_shared<ElementwiseInst>(std::move(name), mode, std::move(ins), std::move(out));
  // A caller may replace the mode afterwards, as LowerLayerNorm does for the final multiplication.
  inst->param = 1;
  return inst;
}

// Builds a new list and swaps it in at the end, so the loop never changes the list it walks. On
// other marches the list stays as it is.
void PassTransformLayerNorm::Run(PassManager& pm) {
  if (!IsSecondGenerationMarch(pm.march_config_->march)) return;
  std::vector<std::shared_ptr<Inst>> out;
  out.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != LAYERNORM) {
      out.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    // The layer itself is not pushed, so the seven new steps take its place in the order. The cast
    // throws if an instruction of this type is not a LayerNormInst.
    LowerLayerNorm(dynamic_cast<LayerNormInst&>(*inst), out);
  }
  pm.insts_ = std::move(out);
}

}  // namespace qxdk::pass
