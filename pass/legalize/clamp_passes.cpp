// The clamp lowering into element-wise maximum and minimum, and the stride of convolutions with a
// single output pixel.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/elementwise_insts.h"
#include "inst/movement_insts.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

// A bound field holding this value is absent.
constexpr int32_t kNoBound = std::numeric_limits<int32_t>::max();
// The element-wise maximum and minimum of the input and a second operand.
constexpr int32_t kElementwiseMax = 16;
constexpr int32_t kElementwiseMin = 17;

std::string ElementTypeName(uint32_t element_type) {
  // The placeholder keeps the refusal message printable if the lookup leaves the pointer unset.
  const char* name = "unknown";
  qxrtGetElementTypeName(&name, element_type);
  return name;
}

// The bound `k` as a constant of x's element type, one value per channel, with x's shift.
std::shared_ptr<Tensor> MakeBoundConstant(const ClampInst& clamp, const Tensor& x, const std::string& suffix,
                                          int32_t k) {
  const uint32_t type = x.GetElementType();
  const uint32_t c = x.GetRealDim().c;
  // The literal starts out as INT8; the INT16 branch below must switch the element type before it
  // stores its values.
  auto constant = Tensor::CreateLiteral(clamp.name + suffix, ELEMENT_TYPE_INT8);
  constant->SetChannelDimVectorMapper();
  constant->SetRealDimVector({c});
  if (type == ELEMENT_TYPE_INT16) {
    constant->attributes->element_type = ELEMENT_TYPE_INT16;
    // Saturating keeps an out-of-range bound from wrapping in the cast: 40000 becomes 32767,
    // whereas a plain cast would give -25536 and turn a harmless upper bound into a severe one.
    const auto v = static_cast<int16_t>(std::clamp<int32_t>(k, -32768, 32767));
    constant->SetData<int16_t>(std::vector<int16_t>(c, v));
  } else if (type == ELEMENT_TYPE_INT8) {
    const auto v = static_cast<int8_t>(std::clamp<int32_t>(k, -128, 127));
    constant->SetData<int8_t>(std::vector<int8_t>(c, v));
  } else {
    // Anything else would leave the bound without values.
    RefuseByRule(SupportRuleId::kClampElementType, "Layer \"", clamp.name, "\" (CLAMP): unsupported element type ",
                 ElementTypeName(type));
  }
  // Only the one-input form takes its bounds from the instruction's fields; the three-input form
  // brings them as tensors and must not get here.
  if (clamp.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  if (x.HasUniformShift()) {
    constant->SetShift(x.GetShifts().at(0));
  } else {
    // With per-channel shifts, the bound needs exactly one shift for each of its c values, so that
    // every channel is compared at its own scale.
    const std::vector<int8_t> shifts = x.GetShifts();
    if (shifts.size() != c) QXDK_INTERNAL_ERROR("Not Support");
    constant->SetShifts(shifts);
    constant->attributes->per_channel_quanti = true;
  }
  constant->attributes->is_sram_needed = false;
  return constant;
}

// Appends the replacement instructions to `out` in execution order, the maximum before the minimum
// that reads its result. With bounds 0 and 6, an input of -5 becomes 0 and stays 0, while 9 passes
// the maximum and becomes 6. If the lower bound exceeds the upper one, the upper wins because the
// minimum runs last.
void LowerClamp(ClampInst& clamp, std::vector<std::shared_ptr<Inst>>& out) {
  const int32_t lo = clamp.clamp_min_;
  const int32_t hi = clamp.clamp_max_;
  std::shared_ptr<Tensor> x = clamp.inputs.at(0);
  x->GetRealDim();  // the mapper check
  std::shared_ptr<Tensor> result = clamp.outputs.at(0);
  // The intermediate takes over the result's properties by cloning, then is detached so that it
  // stands as a tensor of its own. It is used only when both steps are made.
  std::shared_ptr<Tensor> middle = result->Clone();
  middle->DetachFromParent();
  middle->ResetFeatureType();
  middle->name = "max_output";
  // Linking to the clamp's own origin, when it has one, keeps the chain one level deep after
  // repeated rewrites.
  Inst* origin = clamp.original_inst != nullptr ? clamp.original_inst.get() : &clamp;
  std::vector<std::shared_ptr<Inst>> made;
  if (clamp.GetInputNumber() == 1) {
    std::shared_ptr<Tensor> y = x;
    if (lo != kNoBound) {
      auto low = MakeBoundConstant(clamp, *x, "_max_const", lo);
      // `y` is what the minimum will read. With a lower bound alone, the maximum writes the result
      // directly; with an upper bound alone, `y` is still the input.
      y = hi != kNoBound ? middle : result;
      made.push_back(std::make_shared<ElementwiseInst>(clamp.name + "_max", kElementwiseMax,
                                                       std::vector<std::shared_ptr<Tensor>>{x, low}, y));
    }
    if (hi != kNoBound) {
      auto high = MakeBoundConstant(clamp, *x, "_min_const", hi);
      made.push_back(std::make_shared<ElementwiseInst>(clamp.name + "_min", kElementwiseMin,
                                                       std::vector<std::shared_ptr<Tensor>>{y, high}, result));
    }
    // Without either bound the clamp is a copy; its output must still be written.
    if (made.empty()) made.push_back(MakeMoveTensorInst(clamp.name, x, result));
  } else if (clamp.GetInputNumber() == 3) {
    made.push_back(std::make_shared<ElementwiseInst>(
        clamp.name + "_max", kElementwiseMax, std::vector<std::shared_ptr<Tensor>>{x, clamp.inputs.at(1)}, middle));
    made.push_back(std::make_shared<ElementwiseInst>(clamp.name + "_min", kElementwiseMin,
                                                     std::vector<std::shared_ptr<Tensor>>{clamp.inputs.at(2), middle},
                                                     result));
  } else {
    QXDK_INTERNAL_ERROR("Not Support Yet!");
  }
  for (auto& inst : made) {
    inst->SetOriginalInst(origin);
    out.push_back(std::move(inst));
  }
}

}  // namespace

// The list is rebuilt because one clamp can yield two instructions; the others keep their relative
// order. The change count rises once per clamp, not per instruction made.
void PassTransformClamp::Run(PassManager& pm) {
  if (!pm.march_config_->IsV31Family()) return;
  std::vector<std::shared_ptr<Inst>> lowered;
  lowered.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CLAMP) {
      lowered.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    LowerClamp(dynamic_cast<ClampInst&>(*inst), lowered);
  }
  pm.insts_ = std::move(lowered);
}

// A single output pixel means the window is placed once and never moves, so the stride has no
// effect on the values and can be set to 1x1.
void PassModifyStrideForSinglePixelOutput::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV) continue;
    auto& conv = dynamic_cast<ConvInst&>(*inst);
    const T4<uint32_t>& dims = conv.GetOutput()->GetRealDim();
    if (dims.h != 1 || dims.w != 1) continue;
    // Skipping strides that are already 1x1 keeps the change count to real modifications.
    if (conv.stride[0] == 1 && conv.stride[1] == 1) continue;
    conv.stride = {1, 1};
    ++pm.num_changes_;
  }
}

}  // namespace qxdk::pass
