// PassReformatSmallBias: bias channels that would need a right shift to reach the accumulator's
// shift are shifted there once, so that every bias left shift the hardware sees is at least 0.
#include <cstdint>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/tensor.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

// The bias adds to an accumulator of shift s_in + s_w; beyond 30 bits nothing of an int32 is left.
constexpr int32_t kMaxBiasRightShift = 30;

// Returns whether a channel of `conv`'s bias was adjusted.
bool AdjustBias(ConvInst& conv) {
  Tensor& bias = *conv.GetBiasInputStrict();
  if (bias.IsEncoded()) QXDK_INTERNAL_ERROR();
  if (bias.GetElementType() != ELEMENT_TYPE_INT32) return false;
  const int32_t s_in = conv.GetFeatureInput()->GetShifts().at(0);
  const std::vector<int8_t> s_w = conv.GetWeightInputStrict()->GetShifts();
  const std::vector<int32_t> values = bias.GetData<int32_t>();
  const std::vector<int8_t> s_b = bias.GetShifts();
  std::vector<int32_t> new_values;
  std::vector<int8_t> new_shifts;
  new_values.reserve(values.size());
  new_shifts.reserve(values.size());
  bool adjusted = false;
  for (size_t c = 0; c < values.size(); ++c) {
    new_values.push_back(values[c]);
    const int32_t d = s_in + s_w.at(c) - s_b.at(c);
    if (d >= 0) {
      new_shifts.push_back(s_b[c]);
      continue;
    }
    if (d < -kMaxBiasRightShift) QXDK_INTERNAL_ERROR("Invalid bias shift");
    // An arithmetic shift: rounds towards minus infinity.
    new_values[c] = values[c] >> -d;
    new_shifts.push_back(static_cast<int8_t>(s_b[c] + d));
    QXDK_WARN("Bias tensor \"", bias.name, "\" channel ", c, " has negative bias left shift value of ", d,
              ", changing the bias value from ", values[c], " to ", new_values[c], " and the bias shift from ",
              static_cast<int32_t>(s_b[c]), " to ", static_cast<int32_t>(new_shifts[c]));
    adjusted = true;
  }
  bias.SetData<int32_t>(std::move(new_values));
  bias.SetShifts(std::move(new_shifts));
  return adjusted;
}

}  // namespace

void PassReformatSmallBias::Run(PassManager& pm) {
  bool changed = pm.DetermineConvKinds();
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONV) continue;
    auto* conv = dynamic_cast<ConvInst*>(inst.get());
    if (conv == nullptr || conv->sq_param != nullptr) continue;
    changed |= AdjustBias(*conv);
  }
  if (changed) ++pm.num_changes_;
}

}  // namespace qxdk::pass
