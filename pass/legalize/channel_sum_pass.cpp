// The channel-sum processing: outputs marked; on the first generation each channel sum becomes a
// pointwise convolution, on the second a narrowing one computes wide and is cast after.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/pool_insts.h"
#include "inst/tensor.h"
#include "pass/legalize/sum_passes.h"
#include "pass/legalize/view_services.h"
#include "pass/passes.h"
#include "runtime/base/element_type.h"

namespace qxdk::pass {

void ChannelSumToConvQ7(PassManager& pm) {
  for (auto& inst : pm.insts_) {
    if (inst->GetType() != CHANNELSUM) continue;
    ++pm.num_changes_;
    Inst& sum = *inst;
    const std::shared_ptr<Tensor> in = sum.inputs.at(0);
    const std::shared_ptr<Tensor> out = sum.outputs.at(0);
    RequireRealDimMapper(*in);
    const uint32_t c = in->GetRealDim().c;
    auto weight = Tensor::Create("W_" + sum.name, kTensorWeight, ELEMENT_TYPE_INT8);
    weight->SetDefaultDimVectorMapper(false);
    weight->SetRealDimVector({1, 1, 1, c});
    weight->SetData<int8_t>(std::vector<int8_t>(c, 1));
    weight->SetShift(0);
    auto bias = Tensor::Create("B_" + sum.name, kTensorBias, ELEMENT_TYPE_INT32);
    bias->SetDefaultDimVectorMapper(false);
    bias->SetRealDimVector({1, 1, 1, 1});
    bias->SetData<int32_t>({0});
    bias->SetShift(0);
    auto conv = MakeConvInst("PWS_" + sum.name, in, std::move(weight), std::move(bias), nullptr, out, {1, 1}, {0, 0},
                             {1, 1}, 1);
    LinkToOriginalOf(*conv, sum);
    inst = std::move(conv);
  }
}

void PassProcessChannelSum::Run(PassManager& pm) {
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CHANNELSUM) continue;
    Tensor& out = *inst->outputs.at(0);
    if (!out.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
    out.attributes->channel_sum_output = true;
  }
  const MarchConfig& march = *pm.march_config_;
  if (march.march == kMarchQ7 || march.march == kMarchQ7A) {
    ChannelSumToConvQ7(pm);
    return;
  }
  if (!march.IsV31Family()) return;
  InstList rebuilt;
  rebuilt.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != CHANNELSUM) {
      rebuilt.push_back(inst);
      continue;
    }
    const Tensor& in = *inst->inputs.at(0);
    const std::shared_ptr<Tensor> out = inst->outputs.at(0);
    if (out->GetElementBitSize() >= in.GetElementBitSize()) {
      rebuilt.push_back(inst);
      continue;
    }
    ++pm.num_changes_;
    // The sum is computed in its input's width; the cast narrows it into the sum's own output.
    InstList casts = march.CreateElementTypeCast(in.GetElementType(), out->GetElementType(), out);
    std::shared_ptr<Inst> wide = inst->Clone();  // linked to the channel sum's origin, or to it
    wide->ReplaceOutputLocked(out.get(), casts.at(0)->inputs.at(0));
    rebuilt.push_back(std::move(wide));
    for (auto& cast : casts) {
      LinkToOriginalOf(*cast, *inst);
      rebuilt.push_back(std::move(cast));
    }
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
