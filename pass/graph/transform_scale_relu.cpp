// PassTransformScaleRelu: every leaky ReLU becomes instructions the accelerator runs: a lookup
// table on the second generation when one slope serves the whole tensor, element-wise operations
// for the parametric form there, and grouped convolutions otherwise.
#include "pass/graph/transform_scale_relu.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/lut_attr.h"
#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/lut_insts.h"
#include "inst/tensor_attributes.h"
#include "march/derived_tensor_copy.h"
#include "march/interface/support_rules.h"
#include "march/scale_relu_convs.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// Rebuilds the instruction list in one walk: each SCALE_RELU is swapped for the instructions its
// march can run, and the others pass through in order. LowerScaleRelu picks the route from the
// march, then from the slopes, then from the presence of rescaling shifts. The table route yields
// one lookup instruction and the element-wise route a chain of six; both write the layer's own
// output tensor, so its readers need no rewiring. Layers that fit no route are refused, and each
// replacement keeps a link to the instruction it came from.
constexpr int32_t kAdd = 0;
constexpr int32_t kMultiply = 1;
constexpr int32_t kMaximum = 16;
constexpr int32_t kMinimum = 17;

// Shared by the shift check of the table and the int16 check of the rescale factors, so both end
// under one support rule. It does not return, so callers carry on as if the value were in range.
[[noreturn]] void FailScale(const ScaleRelu& relu, int64_t scale, int64_t shift) {
  RefuseByRule(SupportRuleId::kScaleReluScaleShift, "Layer ", relu.name, " scale ", scale, " with shift ", shift,
               " can't be processed");
}

std::string ElementTypeTextOf(uint32_t element_type) {
  return element_type >= 1 && element_type <= 17 ? ElementTypeNameOf(element_type) : std::string("unknown");
}

// Compares scale and shift separately: 1 with shift 2 and 2 with shift 3 are the same slope but
// count as different. Empty or unequally long lists give false, so LowerToTable is reached with at
// least one scale and one shift.
bool HasUniformSlope(const ScaleRelu& relu) {
  const auto& scales = relu.scale_values_;
  const auto& shifts = relu.scale_shifts_;
  if (scales.empty() || scales.size() != shifts.size()) return false;
  for (size_t c = 1; c < scales.size(); ++c) {
    if (scales[c] != scales[0] || shifts[c] != shifts[0]) return false;
  }
  return true;
}

// i * k / 2^s rounded half up, saturated to int8, for a negative int8 i.
int32_t ScaledNegative(int32_t i, int32_t k, uint32_t s) {
  // Widened before the multiplication, since -128 times a large int32 factor overflows 32 bits.
  const int64_t product = int64_t{i} * k;
  // |product| < 2^39: from 2^40 on every quotient lies within half of zero and rounds up to 0.
  if (s > 40) return 0;
  // A shift of 0 has no half, and s - 1 would wrap because s is unsigned.
  const int64_t half = s == 0 ? 0 : int64_t{1} << (s - 1);
  // With i = -7, k = 1, s = 2 the sum is -7 + 2 = -5 and the result -2, the rounding of -1.75.
  const int64_t rounded = (product + half) >> s;  // arithmetic: a floor for a negative sum
  // A slope above 1 can fall below -128, and a negative slope can exceed 127: i = -128 with k = -1
  // and s = 0 gives 128, stored as 127.
  return static_cast<int32_t>(std::clamp<int64_t>(rounded, -128, 127));
}

// y = x for x >= 0 and x * k / 2^s, rounded half up, below. A slope whose difference from 1
// (2^s - k) no byte holds, even halved down with the shift, is refused; the table itself holds
// every slope's exact value, as the layer defines it.
std::vector<std::shared_ptr<Inst>> LowerToTable(const ScaleRelu& relu) {
  const std::shared_ptr<Tensor>& x = relu.inputs.at(0);
  const std::shared_ptr<Tensor>& y = relu.outputs.at(0);
  // Equality is tested first, so the type checks on y below hold for x as well.
  if (x->GetElementType() != y->GetElementType()) {
    QXDK_NOT_IMPLEMENTED("not support scale relu with different input/output elementwise in the current march");
  }
  if (y->GetElementType() == ELEMENT_TYPE_INT16) {
    QXDK_NOT_IMPLEMENTED("Scale relu int16 output not implemented for the current march");
  }
  if (y->GetElementType() != ELEMENT_TYPE_INT8) {
    RefuseByRuleAsError(SupportRuleId::kScaleReluOutputType,
                        "Scale relu not implemented for the current march, if the output element type is ",
                        ElementTypeTextOf(y->GetElementType()));
  }
  if (relu.scale_shifts_.empty()) QXDK_INTERNAL_ERROR("Scale relu should have shifts");
  if (relu.scale_values_.empty()) QXDK_INTERNAL_ERROR("Scale relu should have scales");
  auto attr = lut::LutAttrV31ForInt8::Create();
  const int32_t k = relu.scale_values_[0];
  const auto s = static_cast<uint8_t>(relu.scale_shifts_[0]);
  // e and reduced serve the range check alone and do not reach the table. With k = 1 and s = 10, e
  // goes 1023, 511, 255, 127 and reduced ends at 7, so the slope is accepted.
  int32_t e = static_cast<int32_t>((1u << (s & 31u)) - static_cast<uint32_t>(k));
  auto reduced = s;
  while (e < -128 || e > 127) {
    e /= 2;
    reduced = static_cast<uint8_t>(reduced - 1);
  }
  // More halvings than the shift allows wrap the byte, which reads as negative here: k = 200 with
  // s = 0 gives e = -199, then -99 with reduced at -1, and is refused.
  if (static_cast<int8_t>(reduced) < 0) FailScale(relu, k, s);
  for (int32_t i = -128; i <= 127; ++i) {
    const int32_t value = i < 0 ? ScaledNegative(i, k, s) : i;
    // The table is indexed by the byte pattern of the input, so -128 lands in entry 128 and -1 in
    // entry 255.
    const auto index = static_cast<uint8_t>(i);
    attr->even_channel_table[index] = static_cast<int8_t>(value);
    // One slope serves the whole tensor, so even and odd channels get the same entries.
    attr->odd_channel_table[index] = static_cast<int8_t>(value);
  }
  return {std::make_shared<LutInst>("LUT_of_" + relu.name, x, y, attr)};
}

// The int16 factor of a rescaling; the int32 multiplier must fit it.
std::shared_ptr<Tensor> MakeRescaleFactor(const ScaleRelu& relu, const char* name, int32_t scale, int8_t shift) {
  // Checked here because create_literal cuts the value to its type: 40000 would silently become
  // -25536.
  if (scale < std::numeric_limits<int16_t>::min() || scale > std::numeric_limits<int16_t>::max()) {
    FailScale(relu, scale, shift);
  }
  return create_literal(name, ELEMENT_TYPE_INT16, scale, shift);
}

std::shared_ptr<ElementwiseInst> MakeElementwise(const std::string& name, int32_t mode, std::shared_ptr<Tensor> a,
                                                 std::shared_ptr<Tensor> b, std::shared_ptr<Tensor> out,
                                                 int32_t round_mode) {
  auto inst = MakeElementwiseInst(name, mode, {std::move(a), std::move(b)}, std::move(out));
  inst->param = round_mode;
  return inst;
}

// The parametric form: max(x, 0) rescaled, plus min(x, 0) times the slope input rescaled.
std::vector<std::shared_ptr<Inst>> LowerToElementwise(const ScaleRelu& relu) {
  const std::shared_ptr<Tensor>& x = relu.inputs.at(0);
  const uint32_t type = x->GetElementType();
  relu.OutputAt();
  const std::shared_ptr<Tensor>& y = relu.outputs[0];
  const std::string& n = x->name;
  // One zero serves both the maximum and the minimum. At each element one of the two results is
  // zero, so the final addition only merges them. An input type other than int8 or int16 fails in
  // create_literal.
  auto zero = create_literal("zero", type, 0, 0);
  auto positive = DeriveFeatureTensor("positive_value_of", *x, 0);
  auto get_positive = MakeElementwise("GET_POSITIVE_OF_" + n, kMaximum, x, zero, positive, 0);
  auto negative = DeriveFeatureTensor("negative_value_of", *x, 0);
  auto get_negative = MakeElementwise("GET_NEGATIVE_OF_" + n, kMinimum, x, zero, negative, 0);
  auto positive_factor =
      MakeRescaleFactor(relu, "positive_rescale_factor", relu.relu_values_a_.at(0), relu.relu_shifts_a_.at(0));
  auto rescaled_positive = DeriveFeatureTensor("rescale_", *positive, 0);
  auto rescale_positive =
      MakeElementwise("RESCALE_POSITIVE_OF_" + n, kMultiply, positive, positive_factor, rescaled_positive, 1);
  // The shift belongs to the minimum's result alone: DeriveFeatureTensor sets the product's shift
  // back to 0.
  negative->SetShift(relu.relu_shifts_b_.at(0));
  // Two int8 factors can reach 16384, which needs int16; the rescaling below returns to the
  // input's type, so both addends of the merge match.
  auto product = DeriveFeatureTensor("multi_", *negative, ELEMENT_TYPE_INT16);
  auto multiply_negative =
      MakeElementwise("MULTIPLY_NEGATIVE_OF_" + n, kMultiply, negative, relu.inputs.at(1), product, 0);
  auto negative_factor =
      MakeRescaleFactor(relu, "negative_rescale_factor", relu.relu_values_b_.at(0), relu.relu_shifts_c_.at(0));
  auto rescaled_negative = DeriveFeatureTensor("rescale_", *product, type);
  auto rescale_negative =
      MakeElementwise("RESCALE_NEGATIVE_OF_" + n, kMultiply, product, negative_factor, rescaled_negative, 1);
  auto merge = MakeElementwise("MERGE_POSITIVE_NEGATIVE_OF_" + n, kAdd, rescaled_positive, rescaled_negative, y, 0);
  return {get_positive, get_negative, rescale_positive, multiply_negative, rescale_negative, merge};
}

std::vector<std::shared_ptr<Inst>> LowerScaleRelu(uint32_t march, const ScaleRelu& relu) {
  if (march == kMarchQ7 || march == kMarchQ7A) return TransformScaleReluToGroupConvs(relu);
  if (march != kMarchV31 && march != kMarchV3E && march != kMarchV3S) {
    QXDK_NOT_IMPLEMENTED("not support scale relu (LeakyReLU, PReLU, RReLU) in the current march");
  }
  if (HasUniformSlope(relu)) return LowerToTable(relu);
  // The element-wise form reads entry 0 of the rescaling lists, so a layer without them takes the
  // convolutions. A uniform slope has already gone to the table, even if such lists are present.
  if (relu.relu_shifts_a_.empty()) return TransformScaleReluToGroupConvs(relu);
  return LowerToElementwise(relu);
}

}  // namespace

std::shared_ptr<Tensor> DeriveFeatureTensor(const std::string& prefix, Tensor& reference, uint32_t element_type) {
  std::shared_ptr<Tensor> t = MakeDerivedCopy(reference, prefix + reference.name);
  t->SetShift(0);
  if (element_type != 0) SetRootElementType(*t, element_type);
  return t;
}

std::shared_ptr<Tensor> create_literal(const std::string& name, uint32_t element_type, int32_t value, int8_t shift) {
  if (element_type != ELEMENT_TYPE_INT8 && element_type != ELEMENT_TYPE_INT16) {
    QXDK_INTERNAL_ERROR("lambda func /'create_literal/'only support s8/s16.");
  }
  auto t = Tensor::CreateLiteral(name, element_type);
  t->SetDefaultDimVectorMapper(false);
  t->SetRealDimVector({1, 1, 1, 1});
  // The encoding mark is written straight into the attributes below, which only a root may do.
  if (!t->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  t->attributes->stage_flags[kEncoded] = false;
  t->SetShift(shift);
  if (element_type == ELEMENT_TYPE_INT8) {
    t->SetData(std::vector<int8_t>{static_cast<int8_t>(value)});
  } else {
    t->SetData(std::vector<int16_t>{static_cast<int16_t>(value)});
  }
  return t;
}

void PassTransformScaleRelu::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const std::shared_ptr<Inst>& inst : pm.insts_) {
    if (inst->GetType() != SCALE_RELU) {
      insts.push_back(inst);
      continue;
    }
    auto& relu = dynamic_cast<ScaleRelu&>(*inst);
    const std::vector<std::shared_ptr<Inst>> replacement = LowerScaleRelu(march, relu);
    ++pm.num_changes_;
    Inst* origin = OriginOf(relu);
    for (const auto& r : replacement) {
      r->SetOriginalInst(origin);
      insts.push_back(r);
    }
  }
  // Swapped in after the loop, so a refusal part way leaves the pass manager's list as it was.
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
