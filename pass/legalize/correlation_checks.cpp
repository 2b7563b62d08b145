// The correlation check: every restriction a correlation of the model must meet, one message each.
#include <cstdint>
#include <string>
#include <utility>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/output_tensor_description.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/support_rules.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// The lowering stage of a correlation as the model gives it; lowered ones are not checked again.
constexpr int32_t kModelStage = 0;

void CheckCorrelation(PassManager& pm, const CorrelationInst& corr) {
  const std::string& name = corr.name;
  if (corr.GetOutput()->GetRealDim().n != 1) pm.AddError("Currently correlation ", name, " not support batch mode");
  const uint32_t inputs = corr.GetInputNumber();
  if (inputs != 2) pm.AddError("Correlation ", name, " should have 2 inputs, but get ", inputs);
  // The tests that read both inputs are skipped without them, so that the messages collected so
  // far are still printed.
  const bool two_inputs = inputs >= 2;
  if (two_inputs) {
    // The second generation's layer check refuses other types before this pass.
    const bool first_generation = IsFirstGenerationMarch(pm.march_config_->march);
    for (const auto& [t, what] : {std::pair{corr.GetInput(0), "input1"}, std::pair{corr.GetInput(1), "input2"},
                                  std::pair{corr.GetOutput(), "output"}}) {
      if (t->GetElementType() == ELEMENT_TYPE_INT8) continue;
      if (!first_generation) {
        pm.AddError("Correlation ", name, " ", what, " element type should be int8");
        continue;
      }
      RefuseByRule(SupportRuleId::kFirstGenerationCorrelationInt8, "layer \"", name, "\": a correlation ",
                   what[0] == 'o' ? "into the " : "of the ", GetElementTypeName(t->GetElementType()), " feature \"",
                   t->name,
                   "\" is not supported on the first generation, whose correlation reads and writes int8 "
                   "values alone");
    }
    const T4<uint32_t>& a = corr.GetInput(0)->GetRealDim();
    const T4<uint32_t>& b = corr.GetInput(1)->GetRealDim();
    if (a != b) {
      pm.AddError("Correlation ", name, " input1 and input2 shape should be same, but get (", a.ToShapeString(), " vs ",
                  b.ToShapeString(), ")");
    }
  }
  if (corr.kernel_size == 0) pm.AddError("Correlation ", name, " kernel_size should > 0, but get ", corr.kernel_size);
  // The lowering pairs every output pixel with a centred window, which needs an odd kernel.
  if (corr.kernel_size != 0 && corr.kernel_size % 2 == 0) {
    pm.AddError("Correlation ", name, " kernel_size should be odd, but get ", corr.kernel_size);
  }
  if (corr.stride1 == 0) pm.AddError("Correlation ", name, " stride1 should > 0, but get ", corr.stride1);
  if (corr.stride2 == 0) {
    pm.AddError("Correlation ", name, " stride2 should > 0, but get ", corr.stride2);
    return;
  }
  if (!two_inputs) return;
  const uint64_t span = static_cast<uint64_t>(corr.max_displacement / corr.stride2) * (2ull * corr.stride2) + 1;
  const int64_t padded = 2ll * corr.pad_size;
  const T4<uint32_t>& in = corr.GetInput(0)->GetRealDim();
  const auto tail = [&] {
    return FormatToString(") with pad_size(", corr.pad_size, ") is not enough to support max_displacement(",
                          corr.max_displacement, ") with stride2(", corr.stride2, ")");
  };
  if (static_cast<int64_t>(span) > in.h + padded) {
    pm.AddError("Correlation ", name, " input shape.h(", in.h, tail());
  }
  if (static_cast<int64_t>(span) > in.w + padded) {
    pm.AddError("Correlation ", name, " input shape.w(", in.w, tail());
  }
}

}  // namespace

void PassCheckCorrelation::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CORRELATION) continue;
    const auto& corr = static_cast<const CorrelationInst&>(*inst);
    if (corr.mode != kModelStage) continue;
    CheckCorrelation(pm, corr);
  }
}

}  // namespace qxdk::pass
