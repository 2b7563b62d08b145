// The sum processing of the second generation: a sum over h, w or c becomes a channel sum and a
// rescaling product (through transposes for h and w); a sum over n gets its right shift.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
#include "march/interface/support_rules.h"
#include "pass/graph/lowering_services.h"
#include "pass/legalize/view_services.h"
#include "pass/lowering/tensor_copies.h"
#include "pass/passes.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

constexpr char kPassName[] = "PassProcessSum";
constexpr int32_t kDirectionC = 3;

T4<uint32_t> Exchanged(T4<uint32_t> dims, int32_t direction) {
  if (direction < 0 || direction > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", direction);
  std::swap(dims.dim(static_cast<uint32_t>(direction)), dims.c);
  return dims;
}

// The one-value int16 multiplier that applies the sum's output scale and output shift, named
// "Mul_constant_" + the name of `like`. A scale outside int16 would be cut to its low half and
// change the result, so it is refused.
std::shared_ptr<Tensor> MakeMulConstant(const SumInst& sum, Tensor& like, const kernel::SQuantiParam& q) {
  const int32_t scale = q.output_scale.at(0);
  if (scale < INT16_MIN || scale > INT16_MAX) {
    RefuseByRule(SupportRuleId::kSecondGenerationSumScaleInt16, "Layer \"", sum.name, "\" (SUM): output scale ", scale,
                 " does not fit int16");
  }
  std::shared_ptr<Tensor> constant = CopySumTensor(like, "Mul_constant", {1, 1, 1, 1});
  constant->SetTensorType(kTensorLiteralFeature);
  constant->attributes->is_sram_needed = false;
  constant->SetData<int16_t>({static_cast<int16_t>(scale)});
  constant->SetShift(q.output_right_shift.at(0));
  return constant;
}

template <typename T>
bool AllEqual(const std::vector<T>& values) {
  return std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
}

// The accumulator right shift of a sum is one field of the unit that sums (the channel sum, or
// the sum over n): a list that differs by channel has no instruction.
void RequireOneAccumulatorShift(SumInst& sum, const kernel::SQuantiParam& q) {
  if (AllEqual(q.accu_right_shift)) return;
  RefuseByRule(SupportRuleId::kSecondGenerationSumShiftByChannel, "Layer \"", OriginOf(sum)->name,
               "\" (SUM): accu_right_shift differs by channel, and the second generation shifts a sum "
               "right by one amount for every channel");
}

bool OneScaleForEveryChannel(const kernel::SQuantiParam& q) {
  return AllEqual(q.output_scale) && AllEqual(q.output_right_shift);
}

// The int16 multiplier of a sum whose output scale or shift differs by channel: a channel vector
// of `channels` scales, each with its channel's output shift, named "Mul_constant_" + the name of
// `like`.
std::shared_ptr<Tensor> MakeChannelMulConstant(const SumInst& sum, Tensor& like, const kernel::SQuantiParam& q,
                                               uint32_t channels) {
  const auto entry = [channels](const auto& values, uint32_t i) {
    if (values.size() != 1 && values.size() != channels) QXDK_INTERNAL_ERROR("Invalid squanti param size.");
    return values.size() == 1 ? values[0] : values[i];
  };
  std::vector<int16_t> scales(channels);
  std::vector<int8_t> shifts(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    const int32_t scale = entry(q.output_scale, i);
    if (scale < INT16_MIN || scale > INT16_MAX) {
      RefuseByRule(SupportRuleId::kSecondGenerationSumScaleInt16, "Layer \"", sum.name, "\" (SUM): output scale ",
                   scale, " does not fit int16");
    }
    scales[i] = static_cast<int16_t>(scale);
    shifts[i] = entry(q.output_right_shift, i);
  }
  std::shared_ptr<Tensor> constant = CopySumTensor(like, "Mul_constant", {1, 1, 1, channels});
  constant->SetTensorType(kTensorLiteralFeature);
  constant->attributes->is_sram_needed = false;
  constant->attributes->is_channel_vector = channels != 1;
  constant->SetData<int16_t>(std::move(scales));
  constant->attributes->per_channel_quanti = !AllEqual(shifts);
  constant->attributes->shift_scale_axes = {3};
  constant->SetShifts(std::move(shifts));
  return constant;
}

std::shared_ptr<TransposeInst> MakeTranspose(const std::string& name, std::shared_ptr<Tensor> in,
                                             std::shared_ptr<Tensor> out, const std::vector<uint32_t>& perm,
                                             Inst* origin) {
  auto transpose = MakeTransposeInst(name, std::move(in), std::move(out));
  transpose->SetPerm(perm);
  transpose->SetOriginalInst(origin);
  return transpose;
}

// A copy of `source` whose channels lie along another axis (the transposes of a sum over h or w)
// takes one shift for all its elements: a list of the source's channels would be counted along the
// copy's own channels. Shifts that differ by channel have no such copy and are refused.
std::shared_ptr<Tensor> WithOneShift(std::shared_ptr<Tensor> copy, const Tensor& source, SumInst& sum) {
  const std::vector<int8_t> shifts = source.GetShifts();
  if (shifts.empty()) return copy;
  if (!source.HasUniformShift()) {
    RefuseByRule(SupportRuleId::kSecondGenerationSumSourceShifts, "Layer \"", OriginOf(sum)->name,
                 "\" (SUM): a sum over ", sum.reduce_direction == 1 ? "H" : "W", " of tensor \"", source.name,
                 "\", whose shifts differ by channel, is not supported on the second generation");
  }
  copy->attributes->per_channel_quanti = false;
  copy->SetShift(shifts.front());
  return copy;
}

// Sums over h and w are moved onto c by transposes, since the hardware sums channels only.
void LowerSumOverHwc(SumInst& sum, InstList& rebuilt) {
  const int32_t d = sum.reduce_direction;
  if (d < 0 || d > 3) QXDK_INTERNAL_ERROR("invalid index for direction ", d);
  if (sum.sq_param == nullptr) QXDK_INTERNAL_ERROR("Only support scale quantize");
  const kernel::SQuantiParam& q = *sum.sq_param;
  // Every new Inst links to the sum's own origin, so a sum that is itself linked works too.
  Inst* origin = OriginOf(sum);
  std::vector<uint32_t> perm = {0, 1, 2, 3};
  std::swap(perm[static_cast<size_t>(d)], perm[3]);
  const std::shared_ptr<Tensor> output = sum.OutputAt()->shared_from_this();
  RequireOneAccumulatorShift(sum, q);
  std::string suffix;
  if (d != kDirectionC) {
    suffix = std::string("trans_") + "NHWC"[d] + "C";
    const std::shared_ptr<Tensor> input = sum.inputs[0];
    RequireRealDimMapper(*input);
    auto moved_in = WithOneShift(CopySumTensorKeepType(*input, suffix, Exchanged(input->GetRealDim(), d)), *input, sum);
    rebuilt.push_back(MakeTranspose(suffix + input->name, input, moved_in, perm, origin));
    sum.SetFirstInput(moved_in);
    RequireRealDimMapper(*output);
    sum.SetOutput(
        WithOneShift(CopySumTensorKeepType(*output, suffix, Exchanged(output->GetRealDim(), d)), *output, sum));
  }
  const std::shared_ptr<Tensor> in = sum.inputs[0];
  Tensor& like = *sum.outputs.at(0);
  std::shared_ptr<Tensor> channel_sum = CopySumTensor(like, "Channelsum", like.GetRealDim());
  auto cs = MakeChannelSumInst("ChannelSum_" + sum.name, in, channel_sum);
  cs->param = static_cast<uint32_t>(static_cast<int32_t>(q.accu_right_shift.at(0)));
  cs->SetOriginalInst(origin);
  rebuilt.push_back(cs);
  if (d != kDirectionC && !OneScaleForEveryChannel(q)) {
    // The channels of the output lie along h or w of the channel sum: its result goes back to
    // the output's layout first, where a channel vector scales each channel.
    RequireRealDimMapper(*output);
    std::shared_ptr<Tensor> back =
        WithOneShift(CopySumTensor(*output, "Channelsum", output->GetRealDim()), *output, sum);
    rebuilt.push_back(MakeTranspose(suffix + channel_sum->name, channel_sum, back, perm, origin));
    auto mul = MakeElementwiseInst("EltwiseMul_" + sum.name, ElementwiseInst::MUL,
                                   {back, MakeChannelMulConstant(sum, *output, q, output->GetRealDim().c)}, output);
    mul->flag = 1;
    mul->SetOriginalInst(origin);
    rebuilt.push_back(mul);
    return;
  }
  std::shared_ptr<Tensor> multiplier = MakeMulConstant(sum, like, q);
  auto mul = MakeElementwiseInst("EltwiseMul_" + sum.name, ElementwiseInst::MUL, {channel_sum, multiplier}, output);
  mul->flag = 1;
  mul->SetOriginalInst(origin);
  rebuilt.push_back(mul);
  if (d != kDirectionC) {
    std::shared_ptr<Tensor> product = output->Clone();
    product->DetachFromParent();
    product->name = "mul_constant_" + output->name;
    product->ResetFeatureType();
    product->ResetRealDim(Exchanged(output->GetRealDim(), d));
    product = WithOneShift(std::move(product), *output, sum);
    mul->SetFirstOutput(product);
    rebuilt.push_back(MakeTranspose(suffix + output->name, product, output, perm, origin));
  }
}

void ProcessSumOverN(SumInst& sum, std::shared_ptr<Inst> self, InstList& rebuilt) {
  Inst* origin = OriginOf(sum);
  const std::shared_ptr<Tensor> input = sum.inputs[0];
  const std::shared_ptr<Tensor> output = sum.OutputAt()->shared_from_this();
  if (input->GetElementBitSize() != 16) {
    if (input->GetElementBitSize() != 8) QXDK_INTERNAL_ERROR("Only support 8bit/16bit SumN");
    if (output->GetElementBitSize() == 32) QXDK_INTERNAL_ERROR("SumN 32bit output is not yet implemented");
    RequireRealDimMapper(*input);
    // The unit widens an 8-bit input by a product with 1 into 16 bits.
    std::shared_ptr<Tensor> wide = CopySumTensor(*input, "SumN_input", input->GetRealDim());
    auto one = Tensor::CreateLiteral("const1_for_sumn", ELEMENT_TYPE_INT8);
    one->SetDefaultDimVectorMapper(false);
    one->SetRealDimVector({1, 1, 1, 1});
    one->SetShift(0);
    one->attributes->is_sram_needed = false;
    one->SetData<int8_t>({1});
    auto widen = MakeElementwiseInst(sum.name + "_modify_" + wide->name + "_to_16bit", ElementwiseInst::MUL,
                                     {input, std::move(one)}, wide);
    widen->SetOriginalInst(origin);
    rebuilt.push_back(std::move(widen));
    sum.ReplaceInput(input.get(), wide);
  }
  if (sum.sq_param != nullptr) {
    RequireRealDimMapper(*output);
    std::shared_ptr<Tensor> total = CopySumTensor(*output, "Sum_n", output->GetRealDim());
    sum.ReplaceOutput(output.get(), total);
    // A clone sharing the record keeps its own scale.
    sum.UnshareSQuantiParam();
    kernel::SQuantiParam q = *sum.sq_param;
    RequireOneAccumulatorShift(sum, q);
    std::shared_ptr<Tensor> multiplier = OneScaleForEveryChannel(q)
                                             ? MakeMulConstant(sum, *total, q)
                                             : MakeChannelMulConstant(sum, *total, q, total->GetRealDim().c);
    auto rescale = MakeElementwiseInst("Rescale_after_sumn_" + sum.name, ElementwiseInst::MUL,
                                       {total, std::move(multiplier)}, output);
    rescale->flag = 1;
    rescale->SetOriginalInst(origin);
    sum.right_shift = q.accu_right_shift.at(0);
    for (int32_t& scale : q.output_scale) scale = 1;
    for (int8_t& shift : q.output_right_shift) shift = 0;
    sum.SetSQuantiParam(q);
    rebuilt.push_back(std::move(self));
    rebuilt.push_back(std::move(rescale));
    return;
  }
  const Tensor& in = *sum.inputs[0];
  if (!in.HasUniformShift()) {
    QXDK_INTERNAL_ERROR("Layer ", kPassName, " , invalid shifts, input should have the same shift");
  }
  if (!output->HasUniformShift()) {
    QXDK_INTERNAL_ERROR("Layer ", kPassName, " , invalid shifts, output should have the same shift");
  }
  const int32_t a = in.GetParentOrSelf()->GetShifts().at(0);
  const int32_t b = output->GetParentOrSelf()->GetShifts().at(0);
  if (a < b) QXDK_INTERNAL_ERROR("Layer ", kPassName, " , invalid shift, input shift should be greater than output");
  sum.right_shift = a - b;
  rebuilt.push_back(std::move(self));
}

}  // namespace

void PassProcessSum::Run(PassManager& pm) {
  if (!pm.march_config_->IsV31Family()) return;
  InstList rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != SUM) {
      rebuilt.push_back(inst);
      continue;
    }
    auto& sum = dynamic_cast<SumInst&>(*inst);
    if (sum.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
    if (sum.reduce_direction != 0) {
      ++pm.num_changes_;
      LowerSumOverHwc(sum, rebuilt);
    } else if (sum.right_shift == -1) {
      ++pm.num_changes_;
      ProcessSumOverN(sum, inst, rebuilt);
    } else {
      rebuilt.push_back(inst);
    }
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
