// PassPreProcessElementwise: the frame that runs the elementwise lowering routines in the march's
// order, then gives every instruction the shift inputs its hardware mode needs, packs them where
// the march encodes them and settles operands of a smaller batch than the output's.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/output_tensor_description.h"
#include "march/interface/support_rules.h"
#include "pass/lowering/elementwise_lowering.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }
bool IsFirstGeneration(uint32_t march) { return march == kMarchQ7 || march == kMarchQ7A; }

int32_t ShiftAt(const std::vector<int8_t>& shifts, size_t i) { return i < shifts.size() ? shifts[i] : shifts.at(0); }

template <typename F>
void ForEachElementwise(PassManager& pm, F&& body) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() == ELEMENTWISE) body(static_cast<ElementwiseInst&>(*inst));
  }
}

// A constant of one element is widened to the largest batch and channel count of the operands,
// since the first generation's hardware does not repeat a scalar by itself. Counts no change.
template <typename T>
void WidenScalar(Tensor& literal, const T4<uint32_t>& dims) {
  std::vector<T> values = literal.GetData<T>();
  const T first = values.at(0);
  values.resize(static_cast<size_t>(dims.n) * dims.c, first);
  literal.SetData(std::move(values));
}

void WidenScalarLiterals(PassManager& pm) {
  ForEachElementwise(pm, [&](ElementwiseInst& e) {
    const int32_t operands = e.GetOperandNumber();
    uint32_t max_n = 0;
    uint32_t max_c = 0;
    for (int32_t i = 0; i < operands && i < static_cast<int32_t>(e.inputs.size()); ++i) {
      max_n = std::max(max_n, e.inputs[i]->GetRealDim().n);
      max_c = std::max(max_c, e.inputs[i]->GetRealDim().c);
    }
    for (const auto& input : e.inputs) {
      if (!input->IsLiteral() || input->GetRealDim().reduceMultiply() != 1) continue;
      const T4<uint32_t> dims{max_n, 1, 1, max_c};
      (void)dims.reduceMultiply();
      const uint32_t type = input->GetElementType();
      if (type == ELEMENT_TYPE_INT8) {
        WidenScalar<int8_t>(*input, dims);
      } else if (type == ELEMENT_TYPE_INT16) {
        WidenScalar<int16_t>(*input, dims);
      } else {
        // A constant of 32 bits (or any type but int8 and int16) has no form in the elementwise
        // unit or the CPU multiply-add, which read 4-, 8- and 16-bit operands.
        const Inst& layer = e.original_inst != nullptr ? *e.original_inst : e;
        RefuseByRule(SupportRuleId::kFirstGenerationElementwiseInputTypes, "layer \"", layer.name,
                     "\": unsupport element-wise input types: the ", GetElementTypeName(type), " operand \"",
                     input->name,
                     "\" is not supported on the first generation, whose elementwise unit and CPU "
                     "multiply-add read int4, int8 and int16 operands");
      }
      input->SetShift(input->GetShifts().at(0));
      input->ResetRealDimAndVectorAndMapper();
      input->SetDefaultDimVectorMapper(true);
      input->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
    }
  });
}

void SwapSubtractions(PassManager& pm) {
  ForEachElementwise(pm, [&](ElementwiseInst& e) {
    if (e.mode != ElementwiseInst::SUB) return;
    ++pm.num_changes_;
    if (e.inputs.size() != 2) QXDK_INTERNAL_ERROR();
    e.mode = ElementwiseInst::RSUB;
    std::swap(e.inputs[0], e.inputs[1]);
  });
}

// A per-channel constant of a smaller batch is repeated by the hardware: only its flag is set.
void FlagChannelVectorBatches(PassManager& pm) {
  ForEachElementwise(pm, [&](ElementwiseInst& e) {
    const int32_t operands = e.GetOperandNumber();
    if (operands < 2) return;
    const uint32_t out_n = e.outputs.at(0)->GetRealDim().n;
    for (int32_t i = 0; i < operands; ++i) {
      Tensor& operand = *e.inputs.at(i);
      if (operand.GetRealDim().n >= out_n || !operand.attributes->is_channel_vector ||
          operand.attributes->broadcast_flags.n != 0) {
        continue;
      }
      if (!operand.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
      operand.attributes->broadcast_flags.n = 1;
      ++pm.num_changes_;
    }
  });
}

// The name of the layer `e` comes from.
const std::string& LayerName(const ElementwiseInst& e) { return e.GetLayerName(); }

// Where the march packs the shifts into the unit's words, a shift moves by -31 to 31 bits (a
// sign and five bits of magnitude), and an absolute value keeps its input's shift (the word of
// the absolute value holds no shift).
void CheckEncodableShifts(const ElementwiseInst& e, bool is_abs, const std::vector<int8_t>& in,
                          const std::vector<int8_t>& out, size_t channels) {
  if (in.empty() || out.empty()) return;
  for (size_t c = 0; c < channels; ++c) {
    const int32_t from = ShiftAt(in, c);
    const int32_t to = ShiftAt(out, c);
    const int32_t amount = from - to;
    if (is_abs && amount != 0) {
      RefuseByRule(SupportRuleId::kSecondGenerationAbsoluteValueShift, "layer \"", LayerName(e),
                   "\": an elementwise absolute value from shift ", from, " to shift ", to, " (channel ", c,
                   ") is not supported on the second generation, whose unit keeps the input's shift");
    }
    if (amount < -31 || amount > 31) {
      RefuseByRule(SupportRuleId::kSecondGenerationElementwiseShiftAmount, "layer \"", LayerName(e),
                   "\": an elementwise shift by ", amount, " bits (input shift ", from, " - output shift ", to,
                   ", channel ", c, ") is outside the unit's -31 to 31 bits");
    }
  }
}

void AddShiftInputsByMode(PassManager& pm) {
  const bool encoded = EncodesElementwiseShifts(*pm.march_config_);
  ForEachElementwise(pm, [&](ElementwiseInst& e) {
    switch (e.mode) {
      case ElementwiseInst::ADD:
      case ElementwiseInst::RSUB:
        AddAddShiftInputs(e);
        ++pm.num_changes_;
        return;
      case ElementwiseInst::MUL_ADD:
      case ElementwiseInst::SQUARE_ADD:
        AddMulAddShiftInputs(e);
        ++pm.num_changes_;
        return;
      case ElementwiseInst::MUL: {
        const bool square = e.inputs.at(0) == e.inputs.at(1);
        e.mode = square ? ElementwiseInst::SQUARE_WITH_SHIFTS : ElementwiseInst::MUL_WITH_SHIFTS;
        if (square) e.inputs.pop_back();
        const uint32_t channels = e.outputs.at(0)->GetRealDim().c;
        const std::vector<int8_t> s0 = e.inputs[0]->GetShifts();
        const std::vector<int8_t> s1 = e.inputs.back()->GetShifts();
        const std::vector<int8_t> so = e.outputs[0]->GetShifts();
        std::vector<int8_t> values(channels);
        for (uint32_t i = 0; i < channels; ++i) {
          values[i] = static_cast<int8_t>(ShiftAt(s0, i) + ShiftAt(s1, i) - ShiftAt(so, i));
        }
        e.inputs.push_back(MakeShiftLiteral(e.name + "_output_right_shifts", std::move(values)));
        ++pm.num_changes_;
        return;
      }
      case ElementwiseInst::ABS:
      case ElementwiseInst::LOGICAL_SHIFT:
      case ElementwiseInst::ARITHMETIC_SHIFT: {
        const bool is_abs = e.mode == ElementwiseInst::ABS;
        e.mode = is_abs                                     ? ElementwiseInst::ABS_WITH_SHIFTS
                 : e.mode == ElementwiseInst::LOGICAL_SHIFT ? ElementwiseInst::LOGICAL_SHIFT_WITH_SHIFTS
                                                            : ElementwiseInst::ARITH_SHIFT_WITH_SHIFTS;
        const Tensor& input = *e.inputs.at(0);
        const Tensor& output = *e.outputs.at(0);
        const uint32_t channels = output.GetRealDim().c;
        const std::vector<int8_t> si = input.GetShifts();
        const std::vector<int8_t> so = output.GetShifts();
        if (encoded) CheckEncodableShifts(e, is_abs, si, so, channels);
        std::vector<int8_t> values;
        if (input.HasUniformShift() && output.HasUniformShift()) {
          values.assign(is_abs ? channels : 1, static_cast<int8_t>(si.at(0) - so.at(0)));
        } else {
          for (uint32_t i = 0; i < channels; ++i) values.push_back(static_cast<int8_t>(si.at(i) - so.at(i)));
        }
        const bool per_channel = values.size() > 1;
        auto literal = MakeShiftLiteral(e.name + "_shifts", std::move(values));
        literal->attributes->is_channel_vector = per_channel;
        e.inputs.push_back(std::move(literal));
        ++pm.num_changes_;
        return;
      }
      default:
        return;
    }
  });
}

void EncodeShifts(PassManager& pm) {
  if (!EncodesElementwiseShifts(*pm.march_config_)) return;
  ForEachElementwise(pm, [&](ElementwiseInst& e) {
    if (e.IsLastInputEncoded()) return;
    if (e.GetInputNumber() != ElementwiseInst::GetExpectedInputNumber(e.mode, false)) QXDK_INTERNAL_ERROR();
    pm.march_config_->EncodeElementwiseShift(e);
    const bool encoded = e.IsLastInputEncoded();
    if (e.GetInputNumber() != ElementwiseInst::GetExpectedInputNumber(e.mode, encoded)) QXDK_INTERNAL_ERROR();
    if (!encoded) return;
    if (e.GetInputNumber() != static_cast<uint32_t>(e.GetOperandNumber()) + 1) QXDK_INTERNAL_ERROR();
    ++pm.num_changes_;
  });
}

void BroadcastBatch(PassManager& pm) {
  const bool second_generation = IsSecondGeneration(pm.march_config_->march);
  ForEachElementwise(pm, [&](ElementwiseInst& e) {
    const uint32_t out_n = e.outputs.at(0)->GetRealDim().n;
    if (e.mode >= ElementwiseInst::Q7_BROADCAST_MUL && e.mode <= ElementwiseInst::Q7_BUFFERED_MUL_SQUANTI) {
      for (int k = 0; k < 2; ++k) {
        const Tensor& input = *e.inputs.at(k);
        if (input.GetRealDim().n != out_n) {
          QXDK_INTERNAL_ERROR("q7_broadcast_mul input", k, " \"", input.name, "\" batch size ", input.GetRealDim().n,
                              " does not match output batch size ", out_n);
        }
      }
      return;
    }
    if (out_n <= 1) return;
    const int32_t operands = e.GetOperandNumber();
    for (size_t k = 0; k < e.inputs.size(); ++k) {
      const std::shared_ptr<Tensor>& input = e.inputs[k];
      const T4<uint32_t> dims = input->GetRealDim();
      if (static_cast<int32_t>(k) < operands && dims.reduceMultiply() <= 1) continue;
      if (dims.n >= out_n) continue;
      QXDK_ASSERT(input->GetRealDim().n == 1U);
      if (!input->IsRoot()) QXDK_NOT_IMPLEMENTED("broatcast N for elementwise non root tensor");
      if (input->attributes->broadcast_flags.n == 1) continue;
      // The second generation's elementwise unit reads an operand of one batch again for each
      // batch of the output, a feature as a constant; the first generation's CPU multiply-add
      // reads a feature's one batch for each, and a constant is copied for every batch.
      if (second_generation) {
        ++pm.num_changes_;
        input->attributes->broadcast_flags.n = 1;
        continue;
      }
      if (input->GetTensorType() == kTensorFeature) continue;
      ++pm.num_changes_;
      input->ResetRealDim({out_n, dims.h, dims.w, dims.c});
      // Every type a first-generation model's constant can hold has a copy: no bool8 tensor is
      // read from a model, 1-, 2- and 64-bit ones are refused when it is read, and the shift
      // inputs are int8.
      const uint32_t type = input->GetElementType();
      if (!RepeatDataAlongN(type, *input, out_n)) {
        const Inst& layer = e.original_inst != nullptr ? *e.original_inst : e;
        QXDK_INTERNAL_ERROR("layer \"", layer.name, "\": the ", GetElementTypeName(type), " constant \"", input->name,
                            "\" has no copy for each of the output's ", out_n, " batches");
      }
    }
  });
}

}  // namespace

void PassPreProcessElementwise::Run(PassManager& pm) {
  const uint32_t march = pm.march_config_->march;
  LowerRescaleInsts(pm);
  if (IsFirstGeneration(march)) {
    WidenScalarLiterals(pm);
    BroadcastSumOperandAlongCByConv(pm);
    ConvertElementwiseAddToConv(pm);
    SplitRoundingScaleStages(pm);
    BroadcastMulOperandAlongCByConv(pm);
    ConvertMulToBufferedMul(pm);
    ConvertMulToWeightAndBiasBuffers(pm);
    MergeMulAdd(pm);
    ConvertToMulAddWithConstants(pm);
    WidenElementwiseOperandsTo16Bit(pm);
  } else if (IsSecondGeneration(march)) {
    LowerElementwiseComparisons(pm);
    SwapSubtractions(pm);
    LowerElementwiseSAdd(pm);
    LowerElementwiseSDiv(pm);
    LowerElementwiseSMul(pm);
    FlagChannelVectorBatches(pm);
    BroadcastElementwiseOperandsAlongC(pm);
    SplitMulAddAndOrderOperands(pm);
    BroadcastElementwiseOperandsAlongW(pm);
    BroadcastElementwiseOperandsAlongH(pm);
    AlignSumOperandsExactly(pm);
  }
  AddShiftInputsByMode(pm);
  EncodeShifts(pm);
  BroadcastBatch(pm);
}

}  // namespace qxdk::pass
