// The legalisation checks that are free functions, reached by the model check and by the last
// check pass: element-wise broadcasting, concat and split, batched matrix products and the
// quantised flatten.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/inst.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "pass/legalize/model_legality.h"

namespace qxdk::pass {
namespace {

// Each check takes one instruction, reads its real dimensions, regions or shifts, and changes
// nothing: legal input falls through in silence, and a broken rule goes to RefuseByRule or
// RefuseByRuleAsError with the layer's name in the message. The four checks fill the last slots of
// the table that DefaultModelLegalityChecks returns, and both model walks call them through that
// table. Order in the walks matters little, since no state is shared between checks.
std::string Prefix(const Inst& inst) { return "Layer \"" + inst.name + "\" (" + inst.GetTypeName() + "): "; }

// The first shift of a tensor, or none for a tensor without shifts.
std::optional<int8_t> FirstShift(const Tensor& t) {
  const std::vector<int8_t> shifts = t.GetShifts();
  if (shifts.empty()) return std::nullopt;
  return shifts[0];
}

}  // namespace

void CheckElementwiseBroadcast(const Inst& inst) {
  const auto* elementwise = dynamic_cast<const ElementwiseInst*>(&inst);
  // The cast relies on the caller having picked the instruction by its type, so another kind here
  // is an internal error and not a refusal of the user's model.
  if (elementwise == nullptr) QXDK_INTERNAL_ERROR();
  const T4<uint32_t>& o = inst.GetOutput()->GetRealDim();
  uint32_t checked = inst.GetInputNumber();
  // Modes outside this list have all their inputs compared with the output.
  switch (elementwise->mode) {
    case 8:
    case 9:
    case 10:
    case 11:
    case 15:
      // The further inputs of these modes are parameters, not operands.
      if (checked > 2) checked = 2;
      break;
    default:
      break;
  }
  const std::string prefix = Prefix(inst);
  for (uint32_t i = 0; i < checked; ++i) {
    const Tensor& in = *inst.GetInput(i);
    const T4<uint32_t>& d = in.GetRealDim();
    const T4<uint32_t>& broadcast = in.attributes->broadcast_flags;
    // An axis passes when the input has extent 1, when its broadcast flag is set, or when it
    // equals the output. With the flag clear and an output N of 4, an input N of 1 or 4 passes and
    // 2 is refused. The three tests below apply the same rule to C, W and H.
    if (d.n != 1 && broadcast.n == 0 && d.n != o.n) {
      RefuseByRule(SupportRuleId::kElementwiseBroadcastN, prefix,
                   "Input N must be the same as output N for elementwise if not 1 ", "input N: ", d.n,
                   " output N: ", o.n);
    }
    if (d.c != 1 && broadcast.c == 0 && d.c != o.c) {
      RefuseByRule(SupportRuleId::kElementwiseBroadcastC, prefix,
                   "Input C must be the same as output C for elementwise if not 1 ", "input C: ", d.c, " output C ",
                   o.c);
    }
    if (d.w != 1 && broadcast.w == 0 && d.w != o.w) {
      RefuseByRule(SupportRuleId::kElementwiseBroadcastW, prefix,
                   "Input W must be either 1 or the same as output W for elementwise if not 1 ", "input W: ", d.w,
                   " output W ", o.w);
    }
    if (d.h != 1 && broadcast.h == 0 && d.h != o.h) {
      RefuseByRule(SupportRuleId::kElementwiseBroadcastH, prefix,
                   "Input H must be either 1 or the same as output H for elementwise if not 1 ", "input H: ", d.h,
                   " output H ", o.h);
    }
  }
}

// One instruction type covers both directions: more than one input means a concat, otherwise a
// split. Stage 1 of the legality check passes false for both flags; stage 0 and the check before
// SRAM allocation pass true, which skips the two region tests but not the shift comparison.
void CheckConcatSplit(const Inst& inst, bool allow_model_input_concat, bool allow_model_output_split) {
  // The check before SRAM allocation calls this for every instruction without testing the type
  // first, so other kinds must leave here.
  if (inst.GetType() != CONCAT_SPLIT) return;
  const uint32_t inputs = inst.GetInputNumber();
  const std::string prefix = Prefix(inst);
  if (!allow_model_input_concat && inputs > 1) {
    for (const auto& in : inst.inputs) {
      if (in->attributes->region == kFeatureModelInput) {
        RefuseByRule(SupportRuleId::kConcatenatedModelInput, prefix, "model input \"", in->name,
                     "\" cannot be concatenated directly");
      }
    }
  }
  if (!allow_model_output_split && inputs <= 1) {
    for (const auto& out : inst.outputs) {
      if (out->attributes->region == kFeatureModelOutput) {
        RefuseByRule(SupportRuleId::kSplitModelOutput, prefix, "split layer's output feature \"", out->name,
                     "\" cannot be model output directly");
      }
    }
  }
  // A split has a single input, so there are no shifts to compare.
  if (inputs <= 1) return;
  // An input without shifts matches only another input without shifts.
  const std::optional<int8_t> first = FirstShift(*inst.inputs[0]);
  for (const auto& in : inst.inputs) {
    // Optionals are compared, so 7 against 7 passes, while 7 against 5 or against no shift is
    // refused.
    if (FirstShift(*in) != first)
      RefuseByRuleAsError(SupportRuleId::kConcatInputShifts, prefix, "input features have different shifts");
  }
}

void CheckNoBatchGemm(const Inst& inst) {
  // H of the first operand is left out of the test, so it may exceed 1.
  if (inst.GetInput(1)->GetRealDim().h != 1 || inst.GetInput(0)->GetRealDim().n != 1 ||
      inst.GetInput(1)->GetRealDim().n != 1) {
    // The sentence users search for comes first; the layer and its operands follow, so that a model
    // of many products says which one is batched.
    RefuseByRule(SupportRuleId::kBatchMatrixMultiplication, "Batch gemm/matmul is not supported. Layer \"",
                 inst.GetLayerName(), "\" (", inst.GetTypeName(), ") multiplies ",
                 inst.GetInput(0)->GetRealDim().ToShapeString(), " by ", inst.GetInput(1)->GetRealDim().ToShapeString(),
                 "; it needs N 1 on both operands and H 1 on the second");
  }
}

void CheckQuantiFlattenShape(const Inst& inst) {
  const Tensor& out = *inst.GetOutput();
  const Tensor& in = *inst.GetInput();
  // All four extents must match, not just the element count: 1x2x2x8 into 1x1x1x32 is refused
  // although both hold 32 elements.
  if (in.GetRealDim() != out.GetRealDim()) {
    RefuseByRule(SupportRuleId::kQuantiFlattenChangesShape, "QuantiFlatten operator \"", inst.name,
                 "\" actually changes shape from ", in.GetRealDim().ToShapeString(), " to ",
                 out.GetRealDim().ToShapeString());
  }
}

}  // namespace qxdk::pass
