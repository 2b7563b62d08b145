// The first-generation softmax lowering: int8 throughout, computed on folded widths (two columns
// of C channels side by side in one column of 2 x C4 channels), divided on the CPU.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/numeric.h"
#include "common/report.h"
#include "inst/conv_insts.h"
#include "inst/pool_insts.h"
#include "march/interface/support_rules.h"
#include "pass/graph/softmax_builders.h"
#include "pass/graph/softmax_lowering.h"
#include "pass/graph/wide_channel_max.h"

namespace qxdk::pass {

namespace {

// The accelerator's channel maximum reduces at most this many channels at once.
constexpr uint32_t kChannelMaxWidth = 64;
constexpr uint32_t kMaxSoftmaxChannels = 4096;
// Added after subtracting the maximum, so that x - max (-255..0) lands in int8 and the exponent
// table's entry 255 (input difference 0) is selected by the maximum itself.
constexpr int32_t kMaxOffset = 127;

Inst* OriginOf(Inst& inst) { return inst.original_inst != nullptr ? inst.original_inst.get() : &inst; }

// Moves every channel maximum that reads a softmax's input to just ahead of that softmax. The
// Insts in between keep their order behind it: exchanging the two places would move the softmax
// past readers of its own output.
void MoveArgmaxesAheadOfSoftmaxes(std::vector<std::shared_ptr<Inst>>& insts) {
  // Looked up only, never iterated.
  std::unordered_map<const Tensor*, const Inst*> softmax_of_input;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& inst = *insts[i];
    if (inst.GetType() == SOFTMAX_OUTPUT) {
      if (!softmax_of_input.emplace(inst.inputs.at(0).get(), &inst).second) {
        RefuseByRule(SupportRuleId::kSharedSoftmaxInput, "more than one softmax use same input?");
      }
    } else if (inst.GetType() == CHANNEL_MAX) {
      const auto found = softmax_of_input.find(inst.inputs.at(0).get());
      if (found == softmax_of_input.end()) continue;
      const auto softmax =
          std::find_if(insts.begin(), insts.begin() + static_cast<std::ptrdiff_t>(i),
                       [&](const std::shared_ptr<Inst>& candidate) { return candidate.get() == found->second; });
      std::rotate(softmax, insts.begin() + static_cast<std::ptrdiff_t>(i),
                  insts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    }
  }
}

// The first channel maximum among the Insts reading `x` that keeps index and value of all of
// x's channels in one group, or null.
ChannelMaxInst* FindReusableArgmax(const std::vector<std::shared_ptr<Inst>>& insts, const Tensor* x) {
  for (const auto& inst : insts) {
    const bool reads_x =
        std::any_of(inst->inputs.begin(), inst->inputs.end(), [&](const auto& t) { return t.get() == x; });
    if (!reads_x || inst->GetType() != CHANNEL_MAX) continue;
    auto& argmax = dynamic_cast<ChannelMaxInst&>(*inst);
    if (argmax.return_choice == ChannelMaxInst::INDEX_AND_VALUE && argmax.run_length_encoding == 0 &&
        argmax.group_number == 1) {
      return &argmax;
    }
  }
  return nullptr;
}

std::shared_ptr<Tensor> MakeWeight(const std::string& name, const T4<uint32_t>& dims, std::vector<int8_t> data) {
  auto weight = Tensor::CreateWeight<ELEMENT_TYPE_INT8>(name);
  weight->SetDefaultDimVectorMapper(false);
  weight->SetRealDimVector({dims.n, dims.h, dims.w, dims.c});
  weight->SetData(std::move(data));
  weight->SetShift(0);
  return weight;
}

std::shared_ptr<Tensor> MakeBias(const std::string& name, uint32_t channels, int32_t value, int8_t shift) {
  auto bias = Tensor::CreateBias<ELEMENT_TYPE_INT32>(name);
  bias->SetDefaultDimVectorMapper(false);
  bias->SetRealDimVector({channels, 1, 1, 1});
  bias->SetData(std::vector<int32_t>(channels, value));
  bias->SetShift(shift);
  return bias;
}

bool HasNoShifts(const Tensor& t) { return t.GetParentOrSelf()->attributes->shifts.empty(); }

void SetExpShift(Tensor& t, int8_t shift) {
  if (!t.IsRoot()) QXDK_INTERNAL_ERROR("shift/scale must be handled on root tensors");
  t.SetShift(shift);
}

// Appends the replacement of one softmax to `out`. `old_insts` is the reordered list, searched
// for an argmax to reuse.
void LowerOne(PassManager& pm, const std::vector<std::shared_ptr<Inst>>& old_insts,
              std::vector<std::shared_ptr<Inst>>& out, SoftmaxOutputInst& softmax) {
  ++pm.num_changes_;
  const std::shared_ptr<Tensor> x = softmax.inputs.at(0);
  const std::shared_ptr<Tensor> y = softmax.outputs.at(0);
  if (!y->IsModelOutput())
    RefuseByRuleAsError(SupportRuleId::kFirstGenerationSoftmaxModelOutput, "softmax output must be model output");

  const T4<uint32_t> dims = x->GetRealDim();
  const uint32_t n = dims.n;
  const uint32_t h = dims.h;
  const uint32_t w = dims.w;
  const uint32_t c = dims.c;
  const uint32_t c4 = AlignCeil(c, 4u);
  const uint32_t w2 = (w + 1) / 2;

  ChannelMaxInst* reused = c <= kChannelMaxWidth ? FindReusableArgmax(old_insts, x.get()) : nullptr;
  std::shared_ptr<Tensor> f2;
  if (reused != nullptr) {
    f2 = reused->outputs.at(0);
    if (f2->GetRealDim().c != 2) {
      QXDK_INTERNAL_ERROR("channelmax output channel should be 2 when keep score and group number is 1");
    }
  } else {
    f2 = MakeInt8TensorFrom(*y, "F2_", {n, h, w, 2});
  }
  std::shared_ptr<Tensor> f3 =
      MakeInt8TensorFrom(*y, "F3_", w == 1 ? T4<uint32_t>{n, h, 1, 2} : T4<uint32_t>{n, h, w2, 4});
  std::shared_ptr<Tensor> f9 = w == 1 ? x : MakeInt8TensorFrom(*y, "F9_", {n, h, w2, 2 * c4});
  std::shared_ptr<Tensor> f4 = MakeInt8TensorFrom(*y, "F4_", f9->GetRealDim());
  std::shared_ptr<Tensor> f5 = w == 1 ? f4 : MakeInt8TensorFrom(*y, "F5_", dims);
  std::shared_ptr<Tensor> f6 = MakeInt8TensorFrom(*y, "F6_", dims);
  std::shared_ptr<Tensor> f7 = MakeInt8TensorFrom(*y, "F7_", {n, h, w, 1});
  // The largest exponent of each position, alone in one channel (the index is dropped).
  std::shared_ptr<Tensor> f8 = MakeInt8TensorFrom(*y, "F8_", {n, h, w, 1});
  if (!f7->IsRoot()) QXDK_INTERNAL_ERROR("attributes must be set from root tensors");
  f7->attributes->element_type = ELEMENT_TYPE_INT32;

  if (!x->HasUniformShift())
    RefuseByRuleAsError(SupportRuleId::kFirstGenerationSoftmaxInputShifts,
                        "softmax with exp table input shifts must be same");
  const int8_t x_shift = x->GetShifts().at(0);
  for (Tensor* t : {f2.get(), f3.get(), f9.get(), f4.get(), f5.get()}) {
    if (HasNoShifts(*t)) t->SetShift(x_shift);
  }
  for (Tensor* t : {f6.get(), f7.get(), f8.get()}) SetExpShift(*t, softmax.exp_shift_);

  const size_t first_new = out.size();

  if (w >= 2) {
    if (f9->GetRealDim().w != w2) QXDK_INTERNAL_ERROR("output and input shape.w not match");
    if (f9->GetRealDim().c != 2 * c4) QXDK_INTERNAL_ERROR("output and input shape.c not match");
    // Kernel column 1 copies input column 2j into channels 0..C-1 of output column j, kernel
    // column 2 copies input column 2j + 1 into channels C4..C4+C-1.
    std::vector<int8_t> fold(static_cast<size_t>(2 * c4) * 3 * c, 0);
    for (uint32_t i = 0; i < c; ++i) {
      fold[(static_cast<size_t>(i) * 3 + 1) * c + i] = 1;
      fold[(static_cast<size_t>(c4 + i) * 3 + 2) * c + i] = 1;
    }
    auto weight = MakeWeight("W_" + f9->name, {2 * c4, 1, 3, c}, std::move(fold));
    auto bias = MakeBias("B_" + f9->name, 2 * c4, 0, 0);
    out.push_back(MakeConvInst("FoldW_" + x->name, x, weight, bias, nullptr, f9, {1, 3}, {0, 1}, {1, 2}, 1));
  }

  if (c > kChannelMaxWidth) {
    std::shared_ptr<Tensor> group_maxima =
        MakeInt8TensorFrom(*y, "F2_prev", {n, h, w, AlignCeil(c, kChannelMaxWidth) / kChannelMaxWidth});
    group_maxima->SetShift(x_shift);
    for (auto& inst : LowerWideChannelMax(x, group_maxima)) out.push_back(std::move(inst));
    out.push_back(MakeChannelMaxInst(group_maxima, f2));
  } else if (reused == nullptr) {
    out.push_back(MakeChannelMaxInst(x, f2));
  }

  out.push_back(MakeFoldArgmaxResultInst(f2, f3));
  const T4<uint32_t> f3_dims = f3->GetRealDim();
  const T4<uint32_t> f9_dims = f9->GetRealDim();
  const T4<uint32_t> f4_dims = f4->GetRealDim();
  if (f3_dims.c != 2 && f3_dims.c != 4) QXDK_INTERNAL_ERROR("argmax result shape.c must be 2 or 4 (2w to 2c)");
  if (f9_dims.n != f3_dims.n || f9_dims.h != f3_dims.h || f9_dims.w != f3_dims.w) {
    QXDK_INTERNAL_ERROR("shape.nhw must be same");
  }
  if (f4_dims != f9_dims) QXDK_INTERNAL_ERROR("sumin and output shape must be same");

  // F4 = F9 - max + 127: output channel k subtracts the maximum of its column (channel 1 of F3,
  // or channel 3 for the second folded column).
  std::vector<int8_t> subtract(static_cast<size_t>(f4_dims.c) * f3_dims.c, 0);
  for (uint32_t k = 0; k < f4_dims.c; ++k) {
    const uint32_t max_channel = (f3_dims.c == 2 || k < f4_dims.c / 2) ? 1 : 3;
    subtract[static_cast<size_t>(k) * f3_dims.c + max_channel] = -1;
  }
  auto subtract_weight = MakeWeight("W_" + f4->name, {f4_dims.c, 1, 1, f3_dims.c}, std::move(subtract));
  auto subtract_bias = MakeBias("B_" + f4->name, f4_dims.c, kMaxOffset, f4->GetShifts().at(0));
  out.push_back(MakeConvInst("SUB_" + f3->name, f3, subtract_weight, subtract_bias, f9, f4, {1, 1}, {0, 0}, {1, 1}, 1));
  if (w >= 2) out.push_back(MakeUnfoldWidthReshapeInst(f4, f5));

  if (softmax.exp_table_.empty()) QXDK_INTERNAL_ERROR("softmax need exp table");
  out.push_back(MakeLutStepwiseFitInst(f5, f6, CheckedCastVector<int8_t, int32_t>(softmax.exp_table_)));
  out.push_back(MakeChannelSumInst("SUM_" + f7->name, f6, f7));

  if (softmax.max_value_only_ != 0) {
    std::shared_ptr<ChannelMaxInst> largest;
    if (c <= kChannelMaxWidth) {
      largest = MakeChannelMaxInst(f6, f8);
    } else {
      std::shared_ptr<Tensor> group_maxima =
          MakeInt8TensorFrom(*y, "F8_prev", {n, h, w, AlignCeil(c, kChannelMaxWidth) / kChannelMaxWidth});
      group_maxima->SetShift(softmax.exp_shift_);
      for (auto& inst : LowerWideChannelMax(f6, group_maxima)) out.push_back(std::move(inst));
      largest = MakeChannelMaxInst(group_maxima, f8);
    }
    // Without its index: the channel-max preprocessing drops the index channel on this march.
    largest->return_choice = ChannelMaxInst::VALUE_ONLY;
    out.push_back(std::move(largest));
    // Its one channel is divided like every channel of a whole softmax: one value per position.
    out.push_back(MakeSoftmaxDivSumInst(f8, f7, y, false));
  } else {
    out.push_back(MakeSoftmaxDivSumInst(f6, f7, y, false));
  }

  Inst* origin = OriginOf(softmax);
  for (size_t i = first_new; i < out.size(); ++i) out[i]->SetOriginalInst(origin);
}

bool IsLowered(const Inst& inst) {
  if (inst.GetType() != SOFTMAX_OUTPUT) return false;
  const auto& softmax = dynamic_cast<const SoftmaxOutputInst&>(inst);
  const Tensor& x = *softmax.inputs.at(0);
  return x.GetElementType() == ELEMENT_TYPE_INT8 && softmax.preserve_shape_ && x.GetRealDim().c <= kMaxSoftmaxChannels;
}

}  // namespace

void LowerSoftmaxFirstGeneration(PassManager& pm) {
  MoveArgmaxesAheadOfSoftmaxes(pm.insts_);
  std::vector<std::shared_ptr<Inst>> insts;
  insts.reserve(pm.insts_.size());
  for (const auto& inst : pm.insts_) {
    if (IsLowered(*inst)) {
      LowerOne(pm, pm.insts_, insts, dynamic_cast<SoftmaxOutputInst&>(*inst));
    } else {
      insts.push_back(inst);
    }
  }
  pm.insts_ = std::move(insts);
}

}  // namespace qxdk::pass
