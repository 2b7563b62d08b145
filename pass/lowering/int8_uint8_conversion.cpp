// PassConvertBetweenInt8AndUint8 and the first generation's parameters of the conversion.
#include "pass/lowering/int8_uint8_conversion.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/tensor.h"
#include "pass/graph/lowering_services.h"
#include "pass/passes.h"

namespace qxdk::pass {

namespace {

// Rewrites the int8/uint8 conversion instructions in one of two ways, chosen by the march. On the
// second generation, Run puts an elementwise addition of a one-element literal in the
// instruction's place in the list. On any other march the instruction stays, and its input list is
// replaced by six tensors whose shifts derive from the input's first shift s. Both ways demand
// int8 as the element type of input and output, and both read the input's dims through a check
// that the real dims were set earlier.
bool IsSecondGeneration(uint32_t march) { return march == kMarchV31 || march == kMarchV3E || march == kMarchV3S; }

const T4<uint32_t>& Dims(const Tensor& tensor) {
  if (tensor.GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
    QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
  }
  return tensor.GetRealDim();
}

void CheckInt8(const Inst& inst) {
  if (inst.inputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8 ||
      inst.outputs.at(0)->GetElementType() != ELEMENT_TYPE_INT8) {
    QXDK_INTERNAL_ERROR(inst.GetTypeName(), ": Input and output element type should be int8");
  }
}

// A 16 x 1 x 1 x 16 weight holding `value` on its diagonal.
std::shared_ptr<Tensor> DiagonalWeight(const std::string& name, int8_t value, int8_t shift) {
  auto weight = Tensor::CreateWeight(name, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({16, 1, 1, 16});
  std::vector<int8_t> data(256, 0);
  // Rows are 16 long, so entry (k, k) lies at 16k + k = 17k; the last one, k = 15, is index 255,
  // the end of the data.
  for (size_t k = 0; k < 16; ++k) data[k * 17] = value;
  weight->SetData(std::move(data));
  weight->SetShift(shift);
  return weight;
}

// One value and one shift serve all 16 entries, one for each row of the diagonal weights.
std::shared_ptr<Tensor> ConstantBias(const std::string& name, int32_t value, int8_t shift) {
  auto bias = Tensor::CreateBias(name, ELEMENT_TYPE_INT32);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({16, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(16, value));
  bias->SetShift(shift);
  return bias;
}

// Shifts are 8-bit values: s - 8 of a shift near the bottom wraps around.
int8_t Shift8(int32_t value) { return static_cast<int8_t>(static_cast<uint8_t>(value & 0xFF)); }

}  // namespace

void FormatInt8Uint8Conversion(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    // Six inputs mark a conversion that is already formatted, so running this again neither
    // rebuilds the tensors nor counts a change.
    if (inst->GetType() != CONVERT_BETWEEN_INT8_AND_UINT8 || inst->inputs.size() == 6) continue;
    ++pm.num_changes_;
    CheckInt8(*inst);
    const std::shared_ptr<Tensor> x = inst->inputs.at(0);
    const int32_t s = x->GetShifts().at(0);
    auto buffer = Tensor::CreateBuffer(x->name + "_Buffer", x->GetElementType());
    buffer->SetDefaultDimVectorMapper(false);
    buffer->SetRealDim(Dims(*x));
    // For s = 3 the buffer gets shift -5, the first bias 2 and the second bias -4. For s = -125, s
    // - 8 is -133, which wraps to 123.
    buffer->SetShift(Shift8(s - 8));
    buffer->ResetFeatureType();
    buffer->attributes->per_channel_quanti = false;
    auto first_weight = DiagonalWeight("First_weight_16x1x1x16_to_convert_uint8_to_int8", -1, -1);
    // The bias shift s - 1 is the sum of the input's shift s and the first weight's shift -1, the
    // scale of their product.
    auto first_bias = ConstantBias("First_bias_16x1x1x16_to_convert_uint8_to_int8", -1, Shift8(s - 1));
    auto second_weight = DiagonalWeight("Second_weight_16x1x1x16_to_convert_uint8_to_int8", 1, 0);
    auto second_bias = ConstantBias("Second_bias_16x1x1x16_to_convert_uint8_to_int8", 1, Shift8(s - 7));
    // The position gives each tensor its role; the loop below checks the roles in this same order.
    inst->inputs = {x, first_weight, first_bias, second_weight, second_bias, buffer};
  }
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CONVERT_BETWEEN_INT8_AND_UINT8) continue;
    const auto& in = inst->inputs;
    // The count is checked first because the lines below index up to in[5]. Errors are recorded
    // without stopping, so one run reports every malformed conversion.
    if (in.size() != 6) {
      pm.AddError("After format convert_between_int8_and_uint8, the inst should have 6 inputs");
      continue;
    }
    if (!in[0]->IsFeature()) pm.AddError("The first input should be a feature");
    if (!in[1]->IsWeight()) pm.AddError("The second input should be a weight");
    if (!in[2]->IsBias()) pm.AddError("The third input should be a bias");
    if (!in[3]->IsWeight()) pm.AddError("The fourth input should be a weight");
    if (!in[4]->IsBias()) pm.AddError("The fifth input should be a bias");
    if (!in[5]->IsSramBuffer()) pm.AddError("The sixth input should be a sram buffer");
  }
}

void PassConvertBetweenInt8AndUint8::Run(PassManager& pm) {
  if (!IsSecondGeneration(pm.march_config_->march)) {
    FormatInt8Uint8Conversion(pm);
    return;
  }
  for (auto& entry : pm.insts_) {
    if (entry->GetType() != CONVERT_BETWEEN_INT8_AND_UINT8) continue;
    Inst& conversion = *entry;
    ++pm.num_changes_;
    if (conversion.inputs.size() != 1) {
      QXDK_INTERNAL_ERROR(conversion.GetTypeName(), ": Input number should be equal to 1");
    }
    CheckInt8(conversion);
    const std::shared_ptr<Tensor> x = conversion.inputs[0];
    // The literal starts as a copy of the input to take over its element type and shifts; once
    // detached it has attributes of its own, so the changes below leave the input alone.
    std::shared_ptr<Tensor> literal = x->Clone();
    literal->DetachFromParent();
    literal->name = "input_literal_128";
    literal->ResetFeatureType();
    literal->SetTensorType(kTensorLiteralFeature);
    // Called only for its check that the real dims were set; the result is dropped.
    Dims(*literal);
    literal->SetRealDim({1, 1, 1, 1});
    // The input's shifts, one per channel since the conversion from the layer IR, agree on the
    // shift of the single constant; as a list of the input's length they would not fit it.
    if (x->HasUniformShift() && literal->attributes->shifts.size() > 1)
      literal->SetShift(literal->attributes->shifts.front());
    literal->attributes->per_channel_quanti = false;
    // As int8, 0x80 is -128; the single element matches the 1 x 1 x 1 x 1 dims.
    literal->SetData(std::vector<int8_t>{static_cast<int8_t>(0x80)});
    // The addition writes the conversion's own output tensor, so the instructions that read it
    // need no change.
    auto add = MakeElementwiseInst("elementwise_add_convert_uint8_to_int8_" + x->name, ElementwiseInst::ADD,
                                   {x, literal}, conversion.outputs.at(0));
    add->SetOriginalInst(OriginOf(conversion));
    add->flag = 0;
    add->segment_id = conversion.segment_id;
    // This may release the old instruction, so everything needed from `conversion` has to be read
    // before this line.
    entry = add;
  }
}

}  // namespace qxdk::pass
