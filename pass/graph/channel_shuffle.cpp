// The lowering of the channel shuffles that the first generation cannot run natively: a 1x1
// convolution with a permutation weight, or the shuffle itself with the buffers, weights and
// biases of its two convolution steps.
#include <memory>
#include <string>
#include <vector>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/shape_insts.h"
#include "march/interface/lowering_march_facts.h"
#include "march/interface/march_code.h"
#include "pass/graph/constant_tensor_factories.h"
#include "pass/passes.h"

namespace qxdk::pass {
namespace {

std::string ShuffleName(const char* prefix, const T4<uint32_t>& dims) {
  return prefix + dims.ToShapeString() + "_for_shuffle";
}

// A feature buffer of the two-step form: int8, (n, h, w, 4 x AlignCeil(c, 16)), right shift `shift`.
std::shared_ptr<Tensor> MakeStepBuffer(const std::string& name, const T4<uint32_t>& x_dims, int8_t shift) {
  auto buffer = Tensor::CreateFeature(name, ELEMENT_TYPE_INT8);
  buffer->SetDefaultDimVectorMapper(false);
  buffer->SetRealDim({x_dims.n, x_dims.h, x_dims.w, 4 * AlignCeil(x_dims.c, 16)});
  buffer->attributes->is_channel_vector = false;
  buffer->SetShift(shift);
  return buffer;
}

void MakeTwoStepForm(ShuffleInst& s, const std::shared_ptr<Tensor>& x, Tensor& y) {
  const T4<uint32_t> x_dims = x->GetRealDim();
  auto f1 = MakeStepBuffer("F1_buffer_for_transform_" + s.name, x_dims, x->GetShifts().at(0));
  auto f2 = MakeStepBuffer("F2_buffer_for_transform_" + s.name, x_dims, y.GetShifts().at(0));
  // The first step spreads each channel k to channel 4k, the second gathers channel 4k back to k.
  const T4<uint32_t> w1_dims{64, 1, 1, 16};
  std::vector<int8_t> w1(w1_dims.reduceMultiply(), 0);
  for (uint32_t k = 0; k < 16; ++k) w1[(4 * k) * 16 + k] = 1;
  const T4<uint32_t> w2_dims{8, 1, 1, 32};
  std::vector<int8_t> w2(w2_dims.reduceMultiply(), 0);
  for (uint32_t k = 0; k < 8; ++k) w2[k * 32 + 4 * k] = 1;
  const T4<uint32_t> b1_dims{64, 1, 1, 1};
  const T4<uint32_t> b2_dims{8, 1, 1, 1};
  auto weight1 = MakeNamedWeightTensor(ShuffleName("Weight1_", w1_dims), w1_dims, w1);
  auto weight2 = MakeNamedWeightTensor(ShuffleName("Weight2_", w2_dims), w2_dims, w2);
  auto bias1 = MakeNamedBiasTensor(ShuffleName("Bias1_", b1_dims), b1_dims, std::vector<int32_t>(64, 0));
  auto bias2 = MakeNamedBiasTensor(ShuffleName("Bias2_", b2_dims), b2_dims, std::vector<int32_t>(8, 0));
  if (!f1->IsRoot() || !y.IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  f1->SetOutputKind(1);
  y.SetOutputKind(1);
  s.inputs = {x, f1, f2, weight1, bias1, weight2, bias2};
}

std::shared_ptr<Inst> MakeConvolutionForm(const ShuffleInst& s, const std::shared_ptr<Tensor>& x,
                                          const std::shared_ptr<Tensor>& y, uint32_t c) {
  // Output channel i takes input channel index[i]: row i of the weight selects that column.
  const T4<uint32_t> w_dims{c, 1, 1, c};
  std::vector<int8_t> w(w_dims.reduceMultiply(), 0);
  for (uint32_t i = 0; i < c; ++i) w[static_cast<size_t>(i) * c + static_cast<uint32_t>(s.shuffle_index_[i])] = 1;
  const T4<uint32_t> b_dims{c, 1, 1, 1};
  auto weight = MakeNamedWeightTensor(ShuffleName("Weight_", w_dims), w_dims, w);
  auto bias = MakeNamedBiasTensor(ShuffleName("Bias_", b_dims), b_dims, std::vector<int32_t>(c, 0));
  auto conv = MakeConvInst("conv_for_shuffle_" + s.name, x, weight, bias, nullptr, y, {1, 1}, {0, 0}, {1, 1}, 1);
  conv->SetOriginalInst(s.original_inst != nullptr ? s.original_inst.get() : const_cast<ShuffleInst*>(&s));
  return conv;
}

}  // namespace

void PassPreProcessShuffle::Run(PassManager& pm) {
  std::vector<std::shared_ptr<Inst>> rebuilt;
  rebuilt.reserve(pm.insts_.size());
  const uint32_t march = pm.march_config_->march;
  for (const auto& inst : pm.insts_) {
    if (inst->GetType() != SHUFFLE) {
      rebuilt.push_back(inst);
      continue;
    }
    auto& s = static_cast<ShuffleInst&>(*inst);
    const std::shared_ptr<Tensor> x = s.inputs.at(0);
    s.OutputAt();
    const std::shared_ptr<Tensor> y = s.outputs[0];
    if (IsSecondGenerationMarch(march)) {
      rebuilt.push_back(inst);
      continue;
    }
    if (!IsFirstGenerationMarch(march)) {
      const std::string message =
          FormatToString("PassPreProcessShuffle: channel shuffle \"", s.name, "\" on ", MarchDisplayName(march));
      QXDK_NOT_IMPLEMENTED(message.c_str());
    }
    s.shuffle_flag_ = false;
    if (s.inputs.size() == 7 || s.HasAlignedRanges()) {
      rebuilt.push_back(inst);
      continue;
    }
    if (x->GetParentOrSelf()->attributes->real_dim_mapper.empty()) {
      QXDK_INTERNAL_ERROR("should SetRealDimVectorAndMapper first");
    }
    const T4<uint32_t> dims = x->GetRealDim();
    const uint32_t c = dims.c;
    // An entry outside the input's channels would select a weight column past the end.
    if (s.shuffle_index_.size() != c) QXDK_INTERNAL_ERROR(s.name, " input shuffle_index size illegal");
    for (int32_t index : s.shuffle_index_) {
      if (index < 0 || static_cast<uint32_t>(index) >= c)
        QXDK_INTERNAL_ERROR(s.name, " input shuffle_index value illegal");
    }
    const uint32_t a = AlignCeil(c, 16);
    const uint32_t k = AlignCeil(c, 8) / 8;
    const uint32_t d = (AlignCeil(dims.w, 8) / 8) * 2 * dims.h;
    if ((a + 4 * k + c) * d < d * k * k) {
      MakeTwoStepForm(s, x, *y);
      rebuilt.push_back(inst);
    } else {
      rebuilt.push_back(MakeConvolutionForm(s, x, y, c));
    }
  }
  pm.insts_ = std::move(rebuilt);
}

}  // namespace qxdk::pass
