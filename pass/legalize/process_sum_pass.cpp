// The sum processing of the second generation: a sum over h, w or c becomes a channel sum and a
// rescaling product (through transposes for h and w); a sum over n gets its right shift.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/report.h"
#include "inst/elementwise_insts.h"
#include "inst/pool_insts.h"
#include "inst/shape_insts.h"
#include "inst/tensor.h"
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
    ReportUnsupportedModel("Layer \"", sum.name, "\" (SUM): output scale ", scale, " does not fit int16");
  }
  std::shared_ptr<Tensor> constant = CopySumTensor(like, "Mul_constant", {1, 1, 1, 1});
  constant->SetTensorType(kTensorLiteralFeature);
  constant->attributes->is_sram_needed = false;
  constant->SetData<int16_t>({static_cast<int16_t>(scale)});
  constant->SetShift(q.output_right_shift.at(0));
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
  std::string suffix;
  if (d != kDirectionC) {
    suffix = std::string("trans_") + "NHWC"[d] + "C";
    const std::shared_ptr<Tensor> input = sum.inputs[0];
    RequireRealDimMapper(*input);
    auto moved_in = CopySumTensorKeepType(*input, suffix, Exchanged(input->GetRealDim(), d));
    rebuilt.push_back(MakeTranspose(suffix + input->name, input, moved_in, perm, origin));
    sum.SetFirstInput(moved_in);
    RequireRealDimMapper(*output);
    sum.SetOutput(CopySumTensorKeepType(*output, suffix, Exchanged(output->GetRealDim(), d)));
  }
  const std::shared_ptr<Tensor> in = sum.inputs[0];
  Tensor& like = *sum.outputs.at(0);
  std::shared_ptr<Tensor> channel_sum = CopySumTensor(like, "Channelsum", like.GetRealDim());
  auto cs = MakeChannelSumInst("ChannelSum_" + sum.name, in, channel_sum);
  cs->param = static_cast<uint32_t>(static_cast<int32_t>(q.accu_right_shift.at(0)));
  cs->SetOriginalInst(origin);
  rebuilt.push_back(cs);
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
    auto rescale = MakeElementwiseInst("Rescale_after_sumn_" + sum.name, ElementwiseInst::MUL,
                                       {total, MakeMulConstant(sum, *total, q)}, output);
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
