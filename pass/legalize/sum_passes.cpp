// Sums and channel sums rewritten into what each generation executes: a sum over the channels
// as a pointwise convolution, channel sums as convolutions or followed by a cast.
#include "pass/legalize/sum_passes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {
namespace {

// The widest input the one-filter convolution accumulates over the channels.
constexpr uint32_t kMaxSumConvChannels = 8192;
constexpr int32_t kDirectionC = 3;

// Weights "uint_weight" (1, 1, 1, c), all 1.
std::shared_ptr<Tensor> MakeUnitWeight(const std::string& name, uint32_t c) {
  auto weight = Tensor::Create(name, kTensorWeight, ELEMENT_TYPE_INT8);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({1, 1, 1, c});
  weight->SetData<int8_t>(std::vector<int8_t>(c, 1));
  weight->SetShift(0);
  return weight;
}

}  // namespace

std::shared_ptr<ConvInst> SumToConvV31(PassManager& pm, SumInst& sum) {
  if (sum.sq_param == nullptr) QXDK_INTERNAL_ERROR("Only support scale quantize");
  if (sum.GetInputNumber() != 1) QXDK_INTERNAL_ERROR();
  const std::shared_ptr<Tensor> input = sum.inputs[0];
  Tensor* output = sum.OutputAt();
  RequireRealDimMapper(*input);
  if (input->GetElementType() == ELEMENT_TYPE_INT16 || sum.reduce_direction != kDirectionC ||
      input->GetRealDim().c > kMaxSumConvChannels) {
    return nullptr;
  }
  const InstList users = CollectUsersOfTensor(pm.insts_.begin(), pm.insts_.end(), output);
  if (users.size() != 1 || users[0]->GetType() != ELEMENTWISE) return nullptr;
  const Tensor& user_output = *users[0]->OutputAt();
  RequireRealDimMapper(user_output);
  RequireRealDimMapper(*output);
  // An element-wise user that keeps the sum's own channels gains nothing from the convolution.
  if (user_output.GetRealDim().c == output->GetRealDim().c) return nullptr;

  auto weight = MakeUnitWeight("uint_weight", input->GetRealDim().c);
  auto bias = Tensor::Create("const_bias", kTensorBias, ELEMENT_TYPE_INT32);
  bias->SetDimVectorMapper({0});
  bias->SetRealDimVector({1});
  bias->SetData<int32_t>({0});
  bias->SetShift(0);
  auto conv = MakeConvInst(sum.name, input, std::move(weight), std::move(bias), nullptr, sum.outputs[0], {1, 1}, {0, 0},
                           {1, 1}, 1);
  sum.sq_param->bias_left_shift = {0};
  conv->SetSQuantiParam(*sum.sq_param);
  conv->conv_type = NORMAL;
  LinkToOriginalOf(*conv, sum);
  conv->enable_rounding = true;
  return conv;
}

void PassOptimizeSumC::Run(PassManager& pm) {
  if (!pm.march_config_->IsV31Family()) return;
  InstList rewritten;
  rewritten.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != SUM) {
      rewritten.push_back(inst);
      continue;
    }
    std::shared_ptr<ConvInst> conv = SumToConvV31(pm, dynamic_cast<SumInst&>(*inst));
    if (conv == nullptr) {
      rewritten.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    rewritten.push_back(std::move(conv));
  }
  pm.insts_ = std::move(rewritten);
}

}  // namespace qxdk::pass
